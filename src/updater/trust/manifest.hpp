#pragma once

// A release channel's signed manifest: a DSSE v1 envelope whose payload
// names, per build, the version to be at and where to fetch it. Nothing
// here fetches; the channel (channel_core.cpp) does.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "quillmarsh/error.hpp"
#include "quillmarsh/types.hpp"
#include "updater/trust/rollout.hpp"
#include "updater/trust/signature.hpp"

namespace quillmarsh {

inline constexpr std::string_view kManifestPayloadType = "application/vnd.quillmarsh.manifest+json";
// The largest envelope accepted, as decoded.
inline constexpr std::uint64_t kManifestCap = std::uint64_t{64} * 1024;
// The most signatures an envelope may carry: each is tried under every
// pinned key, so more would only buy an attacker CPU time.
inline constexpr size_t kMaxSignatures = 16;
// The most steps a rollout's schedule may have, and the latest hour after
// its start that one may name (ten years).
inline constexpr size_t kMaxRolloutSteps = 64;
inline constexpr std::uint64_t kMaxRolloutHours = std::uint64_t{10} * 365 * 24;
// The largest build an entry may name: what a file's offset can reach.
inline constexpr std::uint64_t kMaxBuildSize = std::numeric_limits<std::int64_t>::max();
// The largest serial a manifest may carry, 2^53-1: every JSON reader holds
// it exactly, and no signed serial can put a copy where no later one could
// pass it.
inline constexpr std::uint64_t kMaxSerial = (std::uint64_t{1} << 53) - 1;

// A manifest that names no place in the channel's log.
inline constexpr std::uint64_t kNoLogIndex = std::numeric_limits<std::uint64_t>::max();
// The longest text a release's note may have (tools/publish --notes).
inline constexpr std::size_t kMaxNoteText = std::size_t{64} * 1024;

// Which builds a copy takes: one file (a folder build's entry is refused,
// kNoBuild), or a folder (UpdateSettings::tree_root; a one-file entry is
// refused so).
enum class BuildForm { kFile, kTree };

// The largest envelope a folder copy accepts, as decoded: a listing costs
// about 180 bytes a file, so 1 MiB holds some 5000 files, where 64 KiB
// holds about 350. Bounded all the same: the whole of it is parsed.
inline constexpr std::uint64_t kTreeManifestCap = std::uint64_t{1024} * 1024;

struct Manifest {
  std::uint64_t serial = 0;  // at most kMaxSerial
  std::int64_t expires = 0;  // seconds since 1970-01-01T00:00:00Z
  // The entry for the build that opened it, as signed: its version valid
  // SemVer, its url absolute or relative to the manifest's address, its
  // sha256 64 hex digits, its size from 1 to kMaxBuildSize, and each
  // version its "downgrade" lists SemVer.
  Release build;
  // The newest release that the entry's notes (build.notes, all it lists,
  // newest first) leave out: empty when they go back to the first.
  std::string notes_before;
  // The share of the fleet that may take it, from its "rollout" (see
  // RolloutPlan); every copy when the entry has none.
  RolloutPlan rollout;
  // Its entry's index in the channel's log, as its "log_index" signs it:
  // below 2^63-1; kNoLogIndex when it names none.
  std::uint64_t log_index = kNoLogIndex;
};

// Keeps, of the notes `build` lists (its manifest's, with `notes_before`),
// those of the releases a copy running `running` moves across to
// build->version, newest first, and sets notes_partial when the list
// leaves out one of them. Any thread.
void keepNotesFor(Release* build, const std::string& notes_before, std::string_view running);

// DSSE's pre-authentication encoding: "DSSEv1 <len> <type> <len> <payload>",
// lengths in ASCII decimal bytes. What each signature covers.
std::string preAuthEncoding(std::string_view payload_type, std::string_view payload);

// How many different keys `keys` holds: the same key pinned twice is one.
size_t distinctKeys(const std::vector<PublicKey>& keys);

// Reads "YYYY-MM-DDTHH:MM:SSZ" (UTC, a real date and time) into seconds
// since the epoch; false for anything else.
bool parseUtc(std::string_view text, std::int64_t* seconds);

// The payload of `envelope`, into *payload, once its type is
// kManifestPayloadType and its at most kMaxSignatures signatures verify
// under at least `threshold` distinct keys of `keys`, each key counted
// once (keyids are hints, never trusted). Every refusal is kVerification
// with its Mismatch (kSignature when no signature verifies, kThreshold when
// too few keys signed), *payload cleared; a library fault is kCrypto or
// kNotFound. Any thread.
Error verifyEnvelope(std::string_view envelope, const std::vector<PublicKey>& keys, size_t threshold,
                     std::string* payload);

// Reads a verified payload: it must be `program`'s, with a serial from 0
// to kMaxSerial (a larger one is refused, kMalformed, naming it),
// unexpired at `now`, with a valid entry for `build_name` of the `form`
// this copy takes (a folder's listing checked by checkTree, whatever
// signed it), and a "log_index", where it has one, that an entry may have
// (kMalformed otherwise). Refusals as verifyEnvelope's; *out is set only on
// success. Fields nobody knows are ignored. Any thread.
Error readManifest(std::string_view payload, std::string_view program, std::string_view build_name,
                   std::int64_t now, Manifest* out, BuildForm form = BuildForm::kFile);

// verifyEnvelope, then readManifest: parses only what the signatures cover.
Error openManifest(std::string_view envelope, const std::vector<PublicKey>& keys, size_t threshold,
                   std::string_view program, std::string_view build_name, std::int64_t now, Manifest* out,
                   BuildForm form = BuildForm::kFile);

}  // namespace quillmarsh
