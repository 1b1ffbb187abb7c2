// A build without libzstd's patches (macOS, where libzstd is not part of
// the system): a zstd patch is never fetched, and such updates take the
// whole build.
#include "updater/transfer/patch.hpp"

namespace quillmarsh {

bool zstdPatchesSupported() { return false; }

Error beginZstdPatch(const char*, size_t, std::uint64_t, BodyReceiver*,
                     std::unique_ptr<PatchDecoder::Format>*) {
  return Error::notFound("decode a patch", "this build has no zstd patch decoder");
}

}  // namespace quillmarsh
