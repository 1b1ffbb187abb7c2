// The PEM reader of pinned keys: only an uncompressed P-256 key comes out.
#include "fuzz_support.hpp"
#include "updater/trust/signature.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  quillmarsh::PublicKey key;
  if (quillmarsh::parsePublicKey(qmfuzz::text(data, size), &key).ok() &&
      (key.spki.size() != 91 || key.keyid.size() != 64 || quillmarsh::publicPoint(key).size() != 65))
    __builtin_trap();
  return 0;
}
