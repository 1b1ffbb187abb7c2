#pragma once

// ECDSA P-256 with SHA-256, as release channels are signed. The key parsing
// is common; the verification comes from the system's own library, chosen
// when CMake configures the build: libcrypto, loaded on first use
// (signature_openssl.cpp), or Security.framework, loaded on first use on
// macOS (signature_security.cpp).

#include <string>
#include <string_view>

#include "quillmarsh/error.hpp"

namespace quillmarsh {

// A P-256 public key.
struct PublicKey {
  std::string spki;   // its DER SubjectPublicKeyInfo: 91 bytes
  std::string keyid;  // the lowercase hex SHA-256 of spki
};

// Reads the one "PUBLIC KEY" block of `pem`, as `openssl pkey -pubout`
// writes it. Fails with kRefused unless it is a P-256 key, uncompressed.
// Any thread.
Error parsePublicKey(std::string_view pem, PublicKey* out);

// The key's point as X9.63 puts it: 0x04, X, Y (65 bytes), a view into
// key.spki.
std::string_view publicPoint(const PublicKey& key);

// Whether `der_signature` (DER ECDSA-Sig-Value) is `key`'s signature over
// the SHA-256 of `message`: empty when it is; kVerification with
// Mismatch::kSignature when it is not, malformed DER included; kCrypto or
// kNotFound when the library cannot be had. Any thread.
Error verifySignature(const PublicKey& key, std::string_view message, std::string_view der_signature);

}  // namespace quillmarsh
