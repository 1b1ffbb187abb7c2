#pragma once

// A signed note (C2SP signed-note): a text, a blank line, and signature
// lines "— <key name> base64(key ID || signature)". What the channel's
// log checkpoints are. This reads the form and checks the lines of the
// keys it is given; what the text says is the reader's (checkpoint.hpp).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillmarsh/error.hpp"

namespace quillmarsh {

// The largest note read, and the most signature lines it may carry (every
// line of a known key costs a verification; 16 must be taken).
inline constexpr size_t kMaxNoteBytes = size_t{16} * 1024;
inline constexpr size_t kMaxNoteSignatures = 32;

// One signature line, decoded.
struct NoteSignature {
  std::string name;         // the key name: non-empty, no space, no '+'
  std::uint32_t key_id{0};  // the first four bytes, big-endian
  std::string signature;    // the bytes after them
};

// A note split into its text (final newline included) and its lines.
struct SignedNote {
  std::string text;
  std::vector<NoteSignature> signatures;
};

// Splits `note` without judging any signature. kVerification kMalformed,
// *out untouched, unless it is at most kMaxNoteBytes of UTF-8 without a
// control character other than newline, a text ending in a newline, a
// blank line (the last one), and from 1 to kMaxNoteSignatures lines each
// of the form, an em dash (U+2014) and one space opening each, its
// base64 strict and at least five bytes. Any thread.
Error splitNote(std::string_view note, SignedNote* out);

// A key a note may be signed with: its name and ID, which a line must
// both carry to be its, and how a signature of it is checked over the
// note's text (empty: it verifies).
struct NoteKey {
  std::string name;
  std::uint32_t key_id{0};
  // The group it is counted in and its place there: two NoteKeys of the
  // same group and `identity` are one key (the same key pinned twice).
  int group = 0;
  size_t identity = 0;
  std::function<Error(std::string_view text, std::string_view signature)> verify;
};

// Checks each line of `note` that names a key of `keys` (name and ID
// both; every other line is ignored): a line of a known key that does not
// verify refuses the whole note (its error, Mismatch::kSignature for a
// bad signature), and so does a library fault. On success *signed_by
// holds, once each, the (group, identity) of every key that signed, in
// the order first met. Any thread.
Error verifyNote(const SignedNote& note, const std::vector<NoteKey>& keys,
                 std::vector<std::pair<int, size_t>>* signed_by);

}  // namespace quillmarsh
