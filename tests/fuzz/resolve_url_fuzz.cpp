// A manifest's build address resolved against the manifest's: the input
// is the base, a newline, then the reference. Whatever comes out is an
// absolute http or https address.
#include "fuzz_support.hpp"
#include "updater/net/fetch.hpp"
#include "updater/net/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  if (size > 4096) return -1;
  const auto [base, ref] = qmfuzz::split(qmfuzz::text(data, size));
  // libcurl's parser takes C strings: a NUL would only cut the input short.
  if (base.find('\0') != std::string_view::npos || ref.find('\0') != std::string_view::npos) return -1;
  std::string out;
  if (quillmarsh::resolveUrl(base, ref, &out).ok() && out.rfind("http://", 0) != 0 &&
      out.rfind("https://", 0) != 0)
    __builtin_trap();
  return 0;
}
