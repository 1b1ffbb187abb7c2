#include "updater/trust/sha256.hpp"

namespace quillmarsh {

bool digestPrefix(std::string_view text, std::uint64_t* out) {
  Sha256 hash;
  if (!Sha256::begin(&hash).ok() || !hash.update(text.data(), text.size()).ok()) return false;
  const std::string hex = hash.finishHex();
  if (hex.size() != 64) return false;
  std::uint64_t n = 0;
  for (size_t i = 0; i < 16; ++i) {
    const char c = hex[i];
    n = n << 4 | static_cast<std::uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  }
  *out = n;
  return true;
}

std::string hexDigest(const unsigned char* md, size_t len) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(len * 2);
  for (size_t i = 0; i < len; ++i) {
    hex.push_back(kHex[md[i] >> 4]);
    hex.push_back(kHex[md[i] & 0xf]);
  }
  return hex;
}

bool sameHexDigest(std::string_view a, std::string_view b) {
  if (a.empty() || a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool isSha256Hex(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

}  // namespace quillmarsh
