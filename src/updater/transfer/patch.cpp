/*
 * Routes a patch to its format's decoder: begin makes the bsdiff or zstd one, and add, finish and
 * produced forward to it, so begin must succeed before bytes are fed.
 */
#include "updater/transfer/patch.hpp"

#include <algorithm>
#include <cerrno>

namespace quillmarsh {

bool patchesSupported(PatchFormat format) {
  return format == PatchFormat::kBsdiff ? bsdiffPatchesSupported() : zstdPatchesSupported();
}

bool patchUsable(const Patch& patch, std::uint64_t build_size) {
  if (!patchesSupported(patch.format)) return false;
  // A bsdiff patch to a 5 MiB build may be 5 MiB at most, to a 40 MiB build 16 MiB; a zstd patch's
  // size is not judged here.
  return patch.format != PatchFormat::kBsdiff || patch.size <= std::min(kMaxBsdiffPatch, build_size);
}

Error patchRefused(const std::string& what) {
  return Error::verification("patch: " + what, Mismatch::kPatch);
}

Error PatchDecoder::begin(PatchFormat format, const char* old, size_t old_size, std::uint64_t max_output,
                          BodyReceiver* receiver, PatchDecoder* out) {
  std::unique_ptr<Format> made;
  Error e = format == PatchFormat::kBsdiff ? beginBsdiffPatch(old, old_size, max_output, receiver, &made)
                                           : beginZstdPatch(old, old_size, max_output, receiver, &made);
  // Handed over only on success: a failed begin leaves *out as it was, with any decoder it already
  // held.
  if (e.ok()) out->format_ = std::move(made);
  return e;
}

Error PatchDecoder::add(const char* data, size_t n) {
  if (!format_) return Error::posix("decode with a patch decoder not begun", EINVAL);
  return format_->add(data, n);
}

Error PatchDecoder::finish() {
  if (!format_) return Error::posix("finish a patch decoder not begun", EINVAL);
  return format_->finish();
}

std::uint64_t PatchDecoder::produced() const { return format_ ? format_->produced() : 0; }

}  // namespace quillmarsh
