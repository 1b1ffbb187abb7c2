#pragma once

// Applying a patch: one or more zstd frames, each decoded with the whole
// old build as its reference prefix, their outputs concatenated. Each
// frame's cost is judged from its header before it is decoded. The decoder
// comes from the system's libzstd, loaded on first use (patch_zstd.cpp);
// a build without one has no patches at all (patch_none.cpp).

#include <cstddef>
#include <cstdint>
#include <memory>

#include "quillmarsh/error.hpp"
#include "updater/fetch.hpp"

namespace quillmarsh {

// The most a frame may decode to; its header must say how much it does.
inline constexpr std::uint64_t kMaxPatchFrame = std::uint64_t{2} * 1024 * 1024;

// False in a build that cannot apply patches: its updates take the whole
// build every time.
bool patchesSupported();

// Decodes a patch as it arrives, handing the output on in pieces. Borrows
// the old build's bytes and the receiver, which must outlive it. Memory:
// a frame's content size (at most kMaxPatchFrame) and a few fixed buffers,
// whatever the old build's size. Move-only; one thread at a time.
class PatchDecoder {
 public:
  PatchDecoder();
  ~PatchDecoder();
  PatchDecoder(PatchDecoder&&) noexcept;
  PatchDecoder& operator=(PatchDecoder&&) noexcept;
  PatchDecoder(const PatchDecoder&) = delete;
  PatchDecoder& operator=(const PatchDecoder&) = delete;

  // Prepares *out to decode against `old` (`old_size` bytes), handing at
  // most `max_output` bytes to `out_receiver`. Fails as kNotFound when the
  // library is not there (or, in a build without patches, always), kSystem
  // when memory cannot be had.
  static Error begin(const char* old, size_t old_size, std::uint64_t max_output, BodyReceiver* receiver,
                     PatchDecoder* out);

  // Decodes `n` more bytes of the patch. Fails as kVerification: kPatch for
  // bytes that are not a zstd frame, a frame that does not declare its
  // content size or declares more than kMaxPatchFrame, or corrupt data;
  // kLong once the output would pass `max_output`. Or with the receiver's
  // error. After a failure the decoder is of no further use.
  Error add(const char* data, size_t n);

  // Fails as kPatch unless the patch ended where a frame did, after at
  // least one.
  Error finish();

  // Bytes handed on so far.
  std::uint64_t produced() const;

 private:
  struct Impl;
  struct ImplFree {
    void operator()(Impl* impl) const;
  };
  std::unique_ptr<Impl, ImplFree> impl_;
};

}  // namespace quillmarsh
