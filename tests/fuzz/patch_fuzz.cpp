// A patch as a server could send it, decoded against a fixed old build in
// pieces whose sizes the input's first byte chooses: no more comes out
// than the cap, what produced() says is what was handed on, and a patch
// that ends cleanly was made of whole frames.
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "updater/transfer/patch.hpp"

namespace {

constexpr std::uint64_t kCap = 256 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 64;
  const char* patch = reinterpret_cast<const char*>(data + 1);
  const size_t n = size - 1;
  qmfuzz::CountBytes out;
  quillmarsh::PatchDecoder decoder;
  quillmarsh::Error e =
      quillmarsh::PatchDecoder::begin(quillmarsh::PatchFormat::kZstd, qmfuzz::patchOldBuild().data(),
                                      qmfuzz::patchOldBuild().size(), kCap, &out, &decoder);
  if (!e.ok()) __builtin_trap();  // libzstd is there wherever the fuzzers run
  for (size_t at = 0; e.ok() && at < n; at += piece)
    e = decoder.add(patch + at, piece < n - at ? piece : n - at);
  if (e.ok()) e = decoder.finish();
  if (out.bytes > kCap || out.bytes != decoder.produced()) __builtin_trap();
  if (!e.ok() && e.kind() != quillmarsh::ErrorKind::kVerification) __builtin_trap();
  return 0;
}
