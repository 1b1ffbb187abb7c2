#include "updater/trust/base64.hpp"

#include <cstdint>

namespace quillmarsh {
namespace {

// The value of a base64 digit, or -1.
int digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

bool decodeBase64(std::string_view text, std::string* out) {
  out->clear();
  if (text.size() % 4 != 0) return false;
  out->reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // Padding only at the very end: "xx==" or "xxx=".
    const size_t pad = last ? (text[i + 3] == '=' ? (text[i + 2] == '=' ? 2 : 1) : 0) : 0;
    std::uint32_t group = 0;
    for (size_t j = 0; j < 4 - pad; ++j) {
      const int d = digit(text[i + j]);
      if (d < 0) {
        out->clear();
        return false;
      }
      group = group << 6 | static_cast<std::uint32_t>(d);
    }
    group <<= 6 * pad;
    // The bits padding leaves over are zero in the one canonical encoding.
    if ((pad == 1 && (group & 0xffU) != 0) || (pad == 2 && (group & 0xffffU) != 0)) {
      out->clear();
      return false;
    }
    out->push_back(static_cast<char>(group >> 16 & 0xffU));
    if (pad < 2) out->push_back(static_cast<char>(group >> 8 & 0xffU));
    if (pad < 1) out->push_back(static_cast<char>(group & 0xffU));
  }
  return true;
}

}  // namespace quillmarsh
