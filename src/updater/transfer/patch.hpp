#pragma once

// Applying a patch, in either format a manifest may name (PatchFormat):
// zstd frames, decoded as they arrive (patch_zstd.cpp, or patch_none.cpp in
// a build without libzstd), or a BSDIFF40 patch, held whole until its
// digest is known and then applied (patch_bsdiff.cpp). Each decoder's
// library is loaded on first use, so that a process that never updates
// never maps it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "quillmarsh/error.hpp"
#include "quillmarsh/types.hpp"
#include "updater/net/fetch.hpp"

namespace quillmarsh {

// The most a zstd frame may decode to; its header must say how much it
// does.
inline constexpr std::uint64_t kMaxPatchFrame = std::uint64_t{2} * 1024 * 1024;

// The most a bsdiff patch may be: it is held in memory whole before it is
// applied. A patch is also never larger than the build it gives.
inline constexpr std::uint64_t kMaxBsdiffPatch = std::uint64_t{16} * 1024 * 1024;

// False where this build cannot apply patches of `format`: its updates
// take the whole build instead.
bool patchesSupported(PatchFormat format = PatchFormat::kZstd);

// Whether a copy would try `patch` towards a build of `build_size` bytes:
// its format is one this build applies, and a bsdiff patch is within
// kMaxBsdiffPatch and the build's size.
bool patchUsable(const Patch& patch, std::uint64_t build_size);

// kVerification: kPatch, "patch: `what`".
Error patchRefused(const std::string& what);

// Decodes a patch, handing the output on in pieces. Borrows the old build's
// bytes and the receiver, which must outlive it. Memory: for zstd a frame's
// content size (at most kMaxPatchFrame) and a few fixed buffers; for
// bsdiff the patch itself and bzip2's three decoders (about 4 MiB each),
// whatever the old build's size. Move-only; one thread at a time.
class PatchDecoder {
 public:
  // One format's decoding.
  class Format {
   public:
    virtual ~Format() = default;
    virtual Error add(const char* data, size_t n) = 0;
    virtual Error finish() = 0;
    virtual std::uint64_t produced() const = 0;
  };

  PatchDecoder() = default;

  // Prepares *out to decode a patch of `format` against `old` (`old_size`
  // bytes), handing at most `max_output` bytes to `receiver`. Fails as
  // kNotFound when the format's library is not there (or the build has no
  // decoder for it), kSystem when memory cannot be had.
  static Error begin(PatchFormat format, const char* old, size_t old_size, std::uint64_t max_output,
                     BodyReceiver* receiver, PatchDecoder* out);

  // Takes `n` more bytes of the patch. zstd decodes them at once and fails
  // as kVerification: kPatch for bytes that are not a zstd frame, a frame
  // that does not declare its content size or declares more than
  // kMaxPatchFrame, or corrupt data; kLong once the output would pass
  // `max_output`. bsdiff only keeps them, and fails as kPatch once they
  // pass its cap. Or with the receiver's error. After a failure the decoder
  // is of no further use.
  Error add(const char* data, size_t n);

  // Ends the patch. zstd fails as kPatch unless it ended where a frame did,
  // after at least one. bsdiff parses and applies what it kept, only now:
  // call it once the patch's digest has matched. It fails as kPatch for a
  // patch that is not BSDIFF40, a block that is not bzip2 or ends early,
  // and a control triple that reads outside the old build or writes past
  // the new one; kLong when the patch gives more than `max_output`.
  Error finish();

  // Bytes handed on so far.
  std::uint64_t produced() const;

 private:
  std::unique_ptr<Format> format_;
};

// Each format's decoder, as PatchDecoder::begin makes it. Where a build
// has one, its bytes hold "quillmarsh-patch-format:NAME;", which
// tools/publish reads from an old build to know which patches it applies.
bool zstdPatchesSupported();
bool bsdiffPatchesSupported();
Error beginZstdPatch(const char* old, size_t old_size, std::uint64_t max_output, BodyReceiver* receiver,
                     std::unique_ptr<PatchDecoder::Format>* out);
Error beginBsdiffPatch(const char* old, size_t old_size, std::uint64_t max_output, BodyReceiver* receiver,
                       std::unique_ptr<PatchDecoder::Format>* out);

}  // namespace quillmarsh
