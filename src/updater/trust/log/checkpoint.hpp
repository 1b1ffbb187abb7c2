#pragma once

// The channel log's checkpoint (C2SP tlog-checkpoint) as a signed note
// (note.hpp), in this system's P-256 layout: the channel's keys sign
// under the origin, key ID SHA-256(DER SPKI)[:4], ECDSA over the text;
// each witness cosigns (C2SP tlog-cosignature's layout) as
// "quillmarsh-witness/<16 hex of SHA-256(DER SPKI)>", key ID
// SHA-256(name || 0x0A || 0x04 || DER SPKI)[:4], its bytes a u64
// big-endian time then ECDSA over "cosignature/v1\ntime <T>\n" and the
// text. Keys are uncompressed P-256 (parsePublicKey), so a key has one
// DER and one ID.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quillmarsh/error.hpp"
#include "updater/trust/signature.hpp"

namespace quillmarsh {

// What a checkpoint says, once its signatures have passed.
struct Checkpoint {
  std::string origin;      // its first line: non-empty
  std::uint64_t size = 0;  // entries in the log, at most kMaxTreeSize
  std::string root;        // the tree's root: 32 bytes
};

// The keys a checkpoint must be signed with, and how many of each.
// Borrowed by openCheckpoint for the call.
struct LogKeys {
  const std::vector<PublicKey>* channel = nullptr;    // the channel's pinned keys
  size_t channel_threshold = 1;                       // distinct channel keys that must sign
  const std::vector<PublicKey>* witnesses = nullptr;  // the pinned witnesses (null: none)
  size_t witness_threshold = 0;                       // distinct witnesses that must cosign
};

// The name a witness of `key` cosigns under.
std::string witnessName(const PublicKey& key);

// Reads a checkpoint's text, "<origin>\n<size>\n<base64 root>\n" and
// nothing else (no extension line): its size decimal without a leading
// zero, at most kMaxTreeSize; its root strict base64 of 32 bytes. kVerification
// kMalformed otherwise, *out untouched. Any thread.
Error parseCheckpoint(std::string_view text, Checkpoint* out);

// Opens the signed note `note`: its form (splitNote), then the signatures
// over its exact text (verifyNote), then the text (parseCheckpoint),
// read only once they passed. kVerification with kMalformed for a bad
// form, kSignature when a pinned key's line does not verify, kThreshold
// when fewer than keys.channel_threshold distinct channel keys signed,
// kUnwitnessed when fewer than keys.witness_threshold distinct pinned
// witnesses cosigned; kCrypto or kNotFound for a library fault. *out is
// set only on success. Any thread.
Error openCheckpoint(std::string_view note, const LogKeys& keys, Checkpoint* out);

}  // namespace quillmarsh
