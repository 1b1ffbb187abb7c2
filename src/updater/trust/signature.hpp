#pragma once

// ECDSA P-256 with SHA-256, as release channels are signed. The key parsing
// is common; the verification comes from the system's own library, chosen
// when CMake configures the build: libcrypto, loaded on first use
// (signature_openssl.cpp), or Security.framework, loaded on first use on
// macOS (signature_security.cpp).

#include <memory>
#include <string>
#include <string_view>

#include "quillmarsh/error.hpp"

namespace quillmarsh {

// A key as the verifying library holds it, made once per key by
// prepareKey (defined by each backend); immutable once made.
struct VerifierKey;

// A P-256 public key.
struct PublicKey {
  std::string spki;   // its DER SubjectPublicKeyInfo: 91 bytes
  std::string keyid;  // the lowercase hex SHA-256 of spki
  // The library's own form of spki, shared by copies; null until
  // prepareKey made it.
  std::shared_ptr<const VerifierKey> verifier;
};

// Reads the one "PUBLIC KEY" block of `pem`, as `openssl pkey -pubout`
// writes it. Fails with kRefused unless it is a P-256 key, uncompressed.
// Loads no library: the key is not prepared. Any thread.
Error parsePublicKey(std::string_view pem, PublicKey* out);

// Has the verifying library read key->spki once, into key->verifier, so
// that no signature check parses the key again. kCrypto when the library
// does not take the key, kNotFound when it cannot be had; *key keeps no
// verifier then. Any thread.
Error prepareKey(PublicKey* key);

// The key's point as X9.63 puts it: 0x04, X, Y (65 bytes), a view into
// key.spki.
std::string_view publicPoint(const PublicKey& key);

// Whether `der_signature` (DER ECDSA-Sig-Value) is `key`'s signature over
// the SHA-256 of `message`: empty when it is; kVerification with
// Mismatch::kSignature when it is not, malformed DER included; kCrypto or
// kNotFound when the library cannot be had. A key that prepareKey has not
// prepared is prepared for this call alone. Any thread.
Error verifySignature(const PublicKey& key, std::string_view message, std::string_view der_signature);

// verifySignature with a prepared key, as each backend does it; results as
// verifySignature's. Any thread.
Error verifyPrepared(const VerifierKey& key, std::string_view message, std::string_view der_signature);

}  // namespace quillmarsh
