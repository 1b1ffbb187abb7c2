#include "updater/sha256.hpp"

namespace quillmarsh {

std::string hexDigest(const unsigned char* md, size_t len) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(len * 2);
  for (size_t i = 0; i < len; ++i) {
    // High half first: 0x3f gives "3f".
    hex.push_back(kHex[md[i] >> 4]);
    hex.push_back(kHex[md[i] & 0xf]);
  }
  return hex;
}

}  // namespace quillmarsh
