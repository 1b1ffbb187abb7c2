/*
 * Reads a signed note in two steps: splitNote checks the form and decodes the signature lines, and
 * verifyNote checks those lines that belong to known keys. Each builds its result in a local and
 * hands it over only on success, so a failure leaves the caller's output as it was. A note with no
 * line from a known key still passes verifyNote with an empty list, so the caller must count the
 * signers itself.
 */
#include "updater/trust/log/note.hpp"

#include <algorithm>
#include <utility>

#include "updater/trust/base64.hpp"

namespace quillmarsh {
namespace {

constexpr std::string_view kEmDashSpace = "\xe2\x80\x94 ";

Error malformedNote(const std::string& what) {
  return Error::verification("signed note: " + what, Mismatch::kMalformed);
}

// Whether `s` is UTF-8 (no overlong form, no surrogate, at most U+10FFFF)
// with no control character but the newline.
bool plainUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if ((c < 0x20 && c != '\n') || c == 0x7f) return false;
      ++i;
      continue;
    }
    size_t n = 0;
    std::uint32_t cp = 0;
    // The lead byte gives the length and the first bits. 0xc0 and 0xc1 could only start overlong
    // forms, and bytes from 0xf5 up would pass U+10FFFF, so neither has a branch.
    if (c >= 0xc2 && c <= 0xdf) {
      n = 1;
      cp = c & 0x1fU;
    } else if (c >= 0xe0 && c <= 0xef) {
      n = 2;
      cp = c & 0x0fU;
    } else if (c >= 0xf0 && c <= 0xf4) {
      n = 3;
      cp = c & 0x07U;
    } else {
      return false;
    }
    // Each following byte adds six bits: e2 80 94 goes from 0x2 to 0x80 to 0x2014, the em dash.
    for (size_t k = 1; k <= n; ++k) {
      if (i + k >= s.size()) return false;
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xc0U) != 0x80U) return false;
      cp = cp << 6 | (d & 0x3fU);
    }
    // Overlong forms of three and four bytes show only in the finished value: e0 80 80 decodes to
    // 0, below 0x800. Likewise ed a0 80 gives the surrogate 0xd800.
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10ffff)) ||
        (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    i += n + 1;
  }
  return true;
}

bool validKeyName(std::string_view name) {
  // Unicode spaces other than ASCII's are multi-byte; the C2SP form bars
  // them as well, and a name of ours is ASCII: only printable ASCII other
  // than space and '+' is taken.
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7f && c != '+';
  });
}

}  // namespace

Error splitNote(std::string_view note, SignedNote* out) {
  // The size comes first, so the scans below run over a bounded input.
  if (note.size() > kMaxNoteBytes) return malformedNote("over " + std::to_string(kMaxNoteBytes) + " bytes");
  if (!plainUtf8(note)) return malformedNote("not UTF-8 text without control characters");
  if (note.empty() || note.back() != '\n') return malformedNote("does not end in a newline");
  // The text ends at the last blank line: the signatures follow it.
  const size_t blank = note.rfind("\n\n");
  if (blank == std::string_view::npos) return malformedNote("no blank line before the signatures");
  SignedNote split;
  // Keeps the text's own newline, which the signatures cover, and drops the blank line's: "a\n\n"
  // before the signatures gives "a\n".
  split.text = std::string(note.substr(0, blank + 1));
  std::string_view lines = note.substr(blank + 2);
  if (lines.empty()) return malformedNote("no signature");
  while (!lines.empty()) {
    // Always found: the note ends in a newline, and so does every non-empty remainder of it.
    const size_t end = lines.find('\n');
    const std::string_view line = lines.substr(0, end);
    lines.remove_prefix(end + 1);
    if (split.signatures.size() == kMaxNoteSignatures)
      return malformedNote("more than " + std::to_string(kMaxNoteSignatures) + " signatures");
    if (line.substr(0, kEmDashSpace.size()) != kEmDashSpace)
      return malformedNote("a signature line without its em dash");
    const std::string_view rest = line.substr(kEmDashSpace.size());
    const size_t space = rest.find(' ');
    if (space == std::string_view::npos) return malformedNote("a signature line without its signature");
    NoteSignature sig;
    sig.name = std::string(rest.substr(0, space));
    std::string bytes;
    if (!validKeyName(sig.name)) return malformedNote("a key name with a space or '+'");
    // Five bytes are the four of the key ID and at least one of signature. A second space in the
    // line also fails here, since it is no base64 digit.
    if (!decodeBase64(rest.substr(space + 1), &bytes) || bytes.size() < 5)
      return malformedNote("a signature that is not base64 of a key ID and more");
    for (size_t i = 0; i < 4; ++i) sig.key_id = sig.key_id << 8 | static_cast<unsigned char>(bytes[i]);
    sig.signature = bytes.substr(4);
    split.signatures.push_back(std::move(sig));
  }
  *out = std::move(split);
  return {};
}

Error verifyNote(const SignedNote& note, const std::vector<NoteKey>& keys,
                 std::vector<std::pair<int, size_t>>* signed_by) {
  std::vector<std::pair<int, size_t>> found;
  for (const NoteSignature& sig : note.signatures) {
    for (const NoteKey& key : keys) {
      // A four-byte ID can coincide between keys, so the name must match too.
      if (key.key_id != sig.key_id || key.name != sig.name) continue;
      if (Error e = key.verify(note.text, sig.signature); !e.ok()) return e;
      const std::pair<int, size_t> who{key.group, key.identity};
      // A key pinned twice matches one line twice, and a key may sign several lines; either way
      // its pair is kept once.
      if (std::find(found.begin(), found.end(), who) == found.end()) found.push_back(who);
    }
  }
  *signed_by = std::move(found);
  return {};
}

}  // namespace quillmarsh
