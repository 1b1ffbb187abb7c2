#pragma once

// The download of a build, as the check cycle makes it: downloadFile's,
// stoppable, taken up where it broke off, or through a patch.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "quillmarsh/error.hpp"
#include "quillmarsh/types.hpp"
#include "updater/install/replace.hpp"
#include "updater/trust/sha256.hpp"

namespace quillmarsh {

class RequestHeaders;

// Hears, after each piece of a body has been taken, how many bytes of it
// have arrived. Called on the downloading thread.
using ProgressFn = std::function<void(std::uint64_t bytes)>;

// What an interrupted download of a build left staged, for the next
// attempt of this process at the same build to take up (downloadBuild).
// Move-only; the staged file is removed when this is replaced or destroyed
// (it has no name at all where the system allows, so that it never
// outlives the process).
struct PartialDownload {
  std::string sha256;       // the build it is of: its digest and size
  std::uint64_t size = 0;   //
  std::string source;       // the address the bytes came from
  std::string validator;    // its response's, sent back to it as If-Range; empty: none
  std::uint64_t bytes = 0;  // staged, and hashed into `hash`, so far
  StagedFile file;
  Sha256 hash;

  // Whether these are bytes of `target`, short of its end.
  bool fits(const TargetBuild& target) const;
  // Whether the rest of `target` may be asked for from `address`: at the
  // address they came from only under their validator; at any other,
  // with the build's size and digest as the proof, since no validator of
  // one host means anything to another.
  bool resumableAt(const TargetBuild& target, std::string_view address) const;
};

// What an interrupted download of a patch left, for the next attempt of
// this process at the same patch against the same old bytes: the decoder
// where it stopped and what it decoded, staged, as downloadPatched keeps
// them. Move-only; what is staged is removed when this is emptied or
// destroyed, as a PartialDownload's is.
class PartialPatch {
 public:
  PartialPatch();
  ~PartialPatch();
  PartialPatch(PartialPatch&&) noexcept;
  PartialPatch& operator=(PartialPatch&&) noexcept;
  PartialPatch(const PartialPatch&) = delete;
  PartialPatch& operator=(const PartialPatch&) = delete;

  // The patch's bytes taken in so far; 0 when nothing is kept.
  std::uint64_t bytes() const;
  // Whether these are bytes of `patch`, short of its end, decoding into
  // `target`.
  bool fits(const Patch& patch, const TargetBuild& target) const;

  struct State;                  // download.cpp's
  std::unique_ptr<State> state;  // null: nothing kept
};

// What a download may do beyond fetching a build; each member optional,
// and borrowed for the call.
struct DownloadOptions {
  // Aborts the download once it reads true (null: never), within about a
  // second, as kCancelled.
  const std::atomic<bool>* cancel = nullptr;
  // Set: the verified build is not renamed over the file but handed over
  // sealed beside it (StagedFile::seal), for the caller to start and then
  // commit or drop; untouched on failure.
  StagedFile* sealed = nullptr;
  // Set (and `sealed` null): once the build was renamed over the file, a
  // flush of its folder that fails is put here and the download succeeds,
  // the build being in place; null: that is the download's error, the
  // file holding the build all the same (StagedFile::commit).
  Error* unflushed = nullptr;
  ProgressFn progress;                      // hears the bytes of the body as they arrive
  const RequestHeaders* headers = nullptr;  // go with each request to their origin (fetch)
  // What an interrupted transfer of this build staged, kept for a later
  // call and taken up by it (downloadBuild).
  PartialDownload* partial = nullptr;
  // The same for a patch (downloadPatched).
  PartialPatch* partial_patch = nullptr;
  // Hears that the rest is asked for from this byte on (of the build, or
  // of the patch).
  std::function<void(std::uint64_t from_byte)> resumed;
};

// downloadFile, stoppable, with `options`; the file is left as it was, with
// nothing beside it, on every failure.
//
// With `options.partial`, what an interrupted transfer of this build
// staged is kept there for a later call, and a later call takes it up
// where PartialDownload::resumableAt allows: it asks for the rest (fetch's
// range, with If-Range carrying the validator where the bytes came from
// this same address) and appends only a 206 whose Content-Range starts
// exactly where they end and whose total is the build's size; a 200 starts
// again from byte 0, and any other answer (a 416, another range or total,
// no Content-Range, a body longer than its range) is fetched again whole
// from byte 0 in the same call. The digest covers every byte from the
// first. Kept are only bytes of a 200 or a placed 206, when the transfer
// broke off (kHttpClient), with their validator (a strong ETag, or its
// Last-Modified where the body was coded, since an ETag then names the
// coded bytes); anything else empties `partial`. *hold (null: not read) is
// set to how long the host asked to be left alone (holdOf its last
// answer), -1 s when it did not. Any thread, one call at a time per
// `partial`.
Error downloadBuild(std::string_view url, const std::string& filepath, const TargetBuild& target,
                    const TransferLimits& limits, const DownloadOptions& options,
                    std::chrono::seconds* hold = nullptr);

// As downloadBuild, through `patch` (fetched from `url`: its own address
// or a mirror's) applied against `old` (`old_size` bytes, borrowed for the
// call: the file's own bytes): the patch fetched, at most its size, and
// decoded as it arrives into the staged file, then its own digest checked,
// and the result checked against `target` before anything is replaced.
// Fails as downloadBuild does, for the patch's bytes as for a build's
// (kShort, kLong, kDigest), with kPatch for frames it cannot decode, and
// kNotFound without libzstd; on any failure the file is left as it was
// with nothing beside it. `options` as downloadBuild's, with
// `partial_patch` for `partial`: a patch broken off is kept with its
// decoder and taken up under the same rules, against the same `old`
// bytes, which must stay mapped at the same place until it is used or
// dropped; a later answer that is not the rest starts the patch again
// from byte 0 in the same call. `progress` hears the patch's bytes.
Error downloadPatched(std::string_view url, const Patch& patch, const char* old, size_t old_size,
                      const std::string& filepath, const TargetBuild& target, const TransferLimits& limits,
                      const DownloadOptions& options, std::chrono::seconds* hold = nullptr);

}  // namespace quillmarsh
