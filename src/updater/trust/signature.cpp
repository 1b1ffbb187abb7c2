/*
 * Reads P-256 public keys from PEM and checks signatures with them, leaving the curve arithmetic
 * to the backend's prepareKey and verifyPrepared. parsePublicKey accepts a single DER layout, and
 * publicPoint relies on it to cut the point out at a fixed offset. verifySignature goes straight
 * to the backend when the key carries a verifier.
 */
#include "updater/trust/signature.hpp"

#include "updater/trust/base64.hpp"
#include "updater/trust/sha256.hpp"

namespace quillmarsh {
namespace {

// Every P-256 SubjectPublicKeyInfo with an uncompressed point begins so:
// SEQUENCE { SEQUENCE { id-ecPublicKey, prime256v1 }, BIT STRING (0 unused) }.
constexpr std::string_view kP256Prefix(
    "\x30\x59\x30\x13\x06\x07\x2a\x86\x48\xce\x3d\x02\x01\x06\x08\x2a\x86\x48\xce\x3d\x03\x01\x07\x03\x42"
    "\x00",
    26);
// 0x04, then X and Y of 32 bytes each: 1 + 32 + 32.
constexpr size_t kPointSize = 65;

constexpr std::string_view kBegin = "-----BEGIN PUBLIC KEY-----";
constexpr std::string_view kEnd = "-----END PUBLIC KEY-----";

}  // namespace

Error parsePublicKey(std::string_view pem, PublicKey* out) {
  const size_t begin = pem.find(kBegin);
  const size_t end = pem.find(kEnd);
  if (begin == std::string_view::npos || end == std::string_view::npos || end < begin)
    return Error::refused("not a PEM public key");
  std::string text;
  for (char c : pem.substr(begin + kBegin.size(), end - begin - kBegin.size())) {
    if (c != '\n' && c != '\r') text.push_back(c);
  }
  std::string der;
  if (!decodeBase64(text, &der)) return Error::refused("PEM public key: not base64");
  // The size test comes first, so the later read at the prefix's end stays in range.
  if (der.size() != kP256Prefix.size() + kPointSize || der.compare(0, kP256Prefix.size(), kP256Prefix) != 0 ||
      der[kP256Prefix.size()] != '\x04') {
    return Error::refused("not an uncompressed P-256 public key");
  }
  std::string keyid;
  if (Error e = sha256Hex(der, &keyid); !e.ok()) return e;
  out->spki = std::move(der);
  out->keyid = std::move(keyid);
  return {};
}

Error verifySignature(const PublicKey& key, std::string_view message, std::string_view der_signature) {
  if (key.verifier) return verifyPrepared(*key.verifier, message, der_signature);
  // The caller's key is const, so the verifier goes into a copy and is gone after this call.
  PublicKey prepared = key;
  if (Error e = prepareKey(&prepared); !e.ok()) return e;
  return verifyPrepared(*prepared.verifier, message, der_signature);
}

// Needs an spki that parsePublicKey accepted; substr throws on one shorter than the prefix.
std::string_view publicPoint(const PublicKey& key) {
  return std::string_view(key.spki).substr(kP256Prefix.size());
}

}  // namespace quillmarsh
