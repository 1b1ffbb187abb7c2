// SemVer: the validator against the grammar as semver.org writes it, and
// precedence as an order (antisymmetric, reflexive) on two valid versions.
#include <regex>

#include "fuzz_support.hpp"
#include "quillmarsh/updater.hpp"

namespace {

bool grammar(std::string_view v) {
  static const std::regex re(
      "^(0|[1-9]\\d*)\\.(0|[1-9]\\d*)\\.(0|[1-9]\\d*)"
      "(?:-((?:0|[1-9]\\d*|\\d*[a-zA-Z-][0-9a-zA-Z-]*)(?:\\.(?:0|[1-9]\\d*|\\d*[a-zA-Z-][0-9a-zA-Z-]*))*))?"
      "(?:\\+([0-9a-zA-Z-]+(?:\\.[0-9a-zA-Z-]+)*))?$");
  // '$' and '^' hold at line ends in some libraries: no newline may pass.
  return v.find_first_of("\n\r") == std::string_view::npos && std::regex_match(v.begin(), v.end(), re);
}

int sign(int x) { return (x > 0) - (x < 0); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  if (size > 256) return -1;  // the regex is the cost, not the code under test
  const auto [a, b] = qmfuzz::split(qmfuzz::text(data, size));
  for (std::string_view v : {a, b}) {
    if (quillmarsh::isSemVer(v) != grammar(v)) __builtin_trap();
  }
  if (quillmarsh::isSemVer(a) && quillmarsh::isSemVer(b)) {
    if (quillmarsh::compareSemVer(a, a) != 0) __builtin_trap();
    if (sign(quillmarsh::compareSemVer(a, b)) != -sign(quillmarsh::compareSemVer(b, a))) __builtin_trap();
  }
  return 0;
}
