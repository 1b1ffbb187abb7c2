// A manifest's payload as if a pinned key had signed it: what a
// compromised or careless publisher could make a client read.
#include "fuzz_support.hpp"
#include "quillmarsh/updater.hpp"
#include "updater/trust/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  if (size > quillmarsh::kManifestCap) return -1;
  quillmarsh::Manifest m;
  const quillmarsh::Error err =
      quillmarsh::readManifest(qmfuzz::text(data, size), "quillmarsh", "quillmarsh-linux", 1800000000, &m);
  if (err.ok() && (!quillmarsh::isSemVer(m.build.version) || m.build.url.empty() || m.expires <= 1800000000))
    __builtin_trap();
  return 0;
}
