// A build without a patch decoder (macOS, where libzstd is not part of the
// system): every update takes the whole build, and no patch is fetched.
#include "updater/patch.hpp"

namespace quillmarsh {

bool patchesSupported() { return false; }

struct PatchDecoder::Impl {};

void PatchDecoder::ImplFree::operator()(Impl* impl) const { delete impl; }

PatchDecoder::PatchDecoder() = default;
PatchDecoder::~PatchDecoder() = default;
PatchDecoder::PatchDecoder(PatchDecoder&&) noexcept = default;
PatchDecoder& PatchDecoder::operator=(PatchDecoder&&) noexcept = default;

Error PatchDecoder::begin(const char*, size_t, std::uint64_t, BodyReceiver*, PatchDecoder*) {
  return Error::notFound("decode a patch", "this build has no patch decoder");
}

Error PatchDecoder::add(const char*, size_t) { return Error::notFound("decode a patch", "no patch decoder"); }

Error PatchDecoder::finish() { return Error::notFound("decode a patch", "no patch decoder"); }

std::uint64_t PatchDecoder::produced() const { return 0; }

}  // namespace quillmarsh
