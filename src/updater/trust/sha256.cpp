/*
 * Hashes whole texts through the incremental Sha256 and reshapes the hex it returns. sha256Hex
 * alone runs begin, update and finishHex, in that order; sha256Bytes and digestPrefix decode its
 * digits, so they fail when it fails and then leave *out untouched. The last two functions work on
 * digest text only and hash nothing.
 */
#include "updater/trust/sha256.hpp"

#include <algorithm>
#include <utility>

#include "base/text.hpp"

namespace quillmarsh {

Error sha256Hex(std::string_view bytes, std::string* out) {
  Sha256 hash;
  if (Error e = Sha256::begin(&hash); !e.ok()) return e;
  if (Error e = hash.update(bytes.data(), bytes.size()); !e.ok()) return e;
  std::string hex = hash.finishHex();
  if (hex.empty()) return Error::crypto("SHA-256", 0, "the digest failed");
  *out = std::move(hex);
  return {};
}

Error sha256Bytes(std::string_view bytes, std::string* out) {
  std::string hex;
  if (Error e = sha256Hex(bytes, &hex); !e.ok()) return e;
  std::string raw(hex.size() / 2, '\0');
  for (size_t i = 0; i < raw.size(); ++i)
    raw[i] = static_cast<char>(hexValue(hex[2 * i]) << 4 | hexValue(hex[2 * i + 1]));
  *out = std::move(raw);
  return {};
}

bool digestPrefix(std::string_view text, std::uint64_t* out) {
  std::string hex;
  if (!sha256Hex(text, &hex).ok()) return false;
  std::uint64_t n = 0;
  // Sixteen digits of four bits fill n exactly, the first digit ending highest: "1f..." gives 0x1,
  // then 0x1f.
  for (size_t i = 0; i < 16; ++i) n = n << 4 | static_cast<std::uint64_t>(hexValue(hex[i]));
  *out = n;
  return true;
}

bool sameHexDigest(std::string_view a, std::string_view b) { return !a.empty() && equalsNoCase(a, b); }

bool isSha256Hex(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) { return hexValue(c) >= 0; });
}

}  // namespace quillmarsh
