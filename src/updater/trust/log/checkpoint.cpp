/*
 * Opens a log checkpoint in stages that must keep their order. The note is split, each pinned key
 * becomes a NoteKey with its own check, the matching signature lines are verified, and the
 * distinct signers are counted against two thresholds. Channel keys and witnesses go through the
 * same list and differ by group number, name, key ID and the message they sign. The origin is
 * taken from the text early, only to match key names; size and root are read last.
 */
#include "updater/trust/log/checkpoint.hpp"

#include <algorithm>
#include <utility>

#include "base/text.hpp"
#include "updater/trust/base64.hpp"
#include "updater/trust/log/note.hpp"
#include "updater/trust/log/tlog.hpp"
#include "updater/trust/sha256.hpp"

namespace quillmarsh {
namespace {

constexpr int kChannelGroup = 0;
constexpr int kWitnessGroup = 1;
constexpr std::string_view kWitnessPrefix = "quillmarsh-witness/";
// tlog-cosignature's algorithm byte in its key ID.
constexpr char kCosignatureType = '\x04';

Error malformedCheckpoint(const std::string& what) {
  return Error::verification("checkpoint: " + what, Mismatch::kMalformed);
}

// `digest` must hold at least four bytes. Bytes 01 02 03 04 give 0x01020304, the same order in
// which splitNote reads a line's key ID, so the two compare directly.
std::uint32_t idOf(std::string_view digest) {
  std::uint32_t id = 0;
  for (size_t i = 0; i < 4; ++i) id = id << 8 | static_cast<unsigned char>(digest[i]);
  return id;
}

// The index of the first key of `keys` with the DER of keys[i]: what makes
// a key pinned twice count once.
size_t keyIdentity(const std::vector<PublicKey>& keys, size_t i) {
  // Keys A, B, A get identities 0, 1, 0, so both entries for A count as one signer towards a
  // threshold.
  for (size_t j = 0; j < i; ++j) {
    if (keys[j].spki == keys[i].spki) return j;
  }
  return i;
}

}  // namespace

std::string witnessName(const PublicKey& key) {
  return std::string(kWitnessPrefix) + key.keyid.substr(0, 16);
}

Error parseCheckpoint(std::string_view text, Checkpoint* out) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    if (end == std::string_view::npos) return malformedCheckpoint("a line without its newline");
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  if (lines.size() != 3) return malformedCheckpoint("not three lines (origin, size, root)");
  Checkpoint c;
  if (lines[0].empty()) return malformedCheckpoint("an empty origin");
  c.origin = std::string(lines[0]);
  const std::string_view size = lines[1];
  // 2^63-1 has 19 digits, so a longer size is refused before any arithmetic. A lone "0" passes and
  // "07" does not, which leaves each size one spelling.
  if (size.empty() || size.size() > 19 || !std::all_of(size.begin(), size.end(), isDigit) ||
      (size.size() > 1 && size[0] == '0'))
    return malformedCheckpoint("a size that is not a decimal number");
  for (char d : size) {
    const auto digit = static_cast<std::uint64_t>(d - '0');
    // Tested before multiplying, so the sum cannot pass the limit: after 922337203685477580 a
    // digit 7 is taken and an 8 is refused.
    if (c.size > (kMaxTreeSize - digit) / 10) return malformedCheckpoint("a size past 2^63-1");
    c.size = c.size * 10 + digit;
  }
  if (!decodeBase64(lines[2], &c.root) || c.root.size() != kHashBytes)
    return malformedCheckpoint("a root that is not 32 bytes");
  *out = std::move(c);
  return {};
}

Error openCheckpoint(std::string_view note, const LogKeys& keys, Checkpoint* out) {
  SignedNote split;
  if (Error e = splitNote(note, &split); !e.ok()) return e;
  // The channel's keys sign under the origin, the text's first line; the
  // rest of the text is read once the signatures passed.
  const std::string origin = split.text.substr(0, split.text.find('\n'));
  std::vector<NoteKey> known;
  const std::vector<PublicKey> none;
  // A null list acts as an empty one: it adds no signers, so only a threshold of zero is met by
  // it.
  const std::vector<PublicKey>& channel = keys.channel != nullptr ? *keys.channel : none;
  const std::vector<PublicKey>& witnesses = keys.witnesses != nullptr ? *keys.witnesses : none;
  for (size_t i = 0; i < channel.size(); ++i) {
    std::string digest;
    if (Error e = sha256Bytes(channel[i].spki, &digest); !e.ok()) return e;
    // The check keeps a pointer into the caller's vector, which is enough because `known` does not
    // outlive this call.
    const PublicKey* key = &channel[i];
    known.push_back(
        {origin, idOf(digest), kChannelGroup, keyIdentity(channel, i),
         [key](std::string_view text, std::string_view sig) { return verifySignature(*key, text, sig); }});
  }
  for (size_t i = 0; i < witnesses.size(); ++i) {
    const PublicKey* key = &witnesses[i];
    const std::string name = witnessName(*key);
    std::string digest;
    // The witness's name and the algorithm byte go into the hash, so the same key has a different
    // ID here than as a channel key.
    if (Error e = sha256Bytes(name + "\n" + kCosignatureType + key->spki, &digest); !e.ok()) return e;
    known.push_back({name, idOf(digest), kWitnessGroup, keyIdentity(witnesses, i),
                     [key](std::string_view text, std::string_view sig) -> Error {
                       if (sig.size() < 8) return malformedCheckpoint("a cosignature without its time");
                       std::uint64_t time = 0;
                       // Big-endian: six zero bytes, then 01 00, give 256.
                       for (size_t b = 0; b < 8; ++b) time = time << 8 | static_cast<unsigned char>(sig[b]);
                       if (time > kMaxTreeSize) return malformedCheckpoint("a cosignature time past 2^63-1");
                       // The time is part of the signed message, so a line whose time was altered
                       // does not verify.
                       const std::string message =
                           "cosignature/v1\ntime " + std::to_string(time) + "\n" + std::string(text);
                       return verifySignature(*key, message, sig.substr(8));
                     }});
  }
  std::vector<std::pair<int, size_t>> signed_by;
  if (Error e = verifyNote(split, known, &signed_by); !e.ok()) return e;
  // verifyNote lists each signer once, so this counts keys and not lines: one key signing twice
  // against a threshold of 2 still gives 1.
  const auto count = [&signed_by](int group) {
    return static_cast<size_t>(
        std::count_if(signed_by.begin(), signed_by.end(),
                      [group](const std::pair<int, size_t>& s) { return s.first == group; }));
  };
  if (count(kChannelGroup) < keys.channel_threshold)
    return Error::verification("checkpoint signed by " + std::to_string(count(kChannelGroup)) +
                                   " of the channel's keys, fewer than " +
                                   std::to_string(keys.channel_threshold),
                               Mismatch::kThreshold);
  if (count(kWitnessGroup) < keys.witness_threshold)
    return Error::verification("checkpoint cosigned by " + std::to_string(count(kWitnessGroup)) +
                                   " pinned witnesses, fewer than " + std::to_string(keys.witness_threshold),
                               Mismatch::kUnwitnessed);
  return parseCheckpoint(split.text, out);
}

}  // namespace quillmarsh
