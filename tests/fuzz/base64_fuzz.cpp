// Strict base64: whatever decodes has the length its padding says, and
// anything that does not is cleared.
#include "fuzz_support.hpp"
#include "updater/trust/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::string_view in = qmfuzz::text(data, size);
  std::string out = "stale";
  if (!quillmarsh::decodeBase64(in, &out)) {
    if (!out.empty()) __builtin_trap();
    return 0;
  }
  if (in.size() % 4 != 0) __builtin_trap();
  const size_t pad =
      in.size() >= 2 && in[in.size() - 2] == '=' ? 2 : (!in.empty() && in.back() == '=' ? 1 : 0);
  if (out.size() != in.size() / 4 * 3 - pad) __builtin_trap();
  return 0;
}
