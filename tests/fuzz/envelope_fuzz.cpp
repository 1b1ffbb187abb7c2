// The whole of what a channel does with a fetched manifest: the envelope
// verified under the pinned keys, then its payload read.
#include "fuzz_support.hpp"
#include "updater/trust/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  if (size > quillmarsh::kManifestCap) return -1;  // the fetch's cap
  quillmarsh::Manifest m;
  // A fixed moment, so that a run can be replayed: 2027-01-15.
  const quillmarsh::Error err = quillmarsh::openManifest(qmfuzz::text(data, size), qmfuzz::pinnedKeys(), 1,
                                                         "quillmarsh", "quillmarsh-linux", 1800000000, &m);
  if (err.ok() &&
      (m.build.size == 0 || m.build.size > quillmarsh::kMaxBuildSize || m.build.sha256.size() != 64))
    __builtin_trap();
  return 0;
}
