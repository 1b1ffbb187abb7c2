// ECDSA verification from OpenSSL's libcrypto (EVP), loaded when the first
// signature is checked.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

#include "base/libs.hpp"
#include "config/library_config.hpp"
#include "updater/trust/signature.hpp"

namespace quillmarsh {
namespace {

// The libcrypto calls used here, as pointers typed from the OpenSSL headers, so that nothing links
// against the library itself.
struct VerifyApi {
  decltype(&::d2i_PUBKEY) d2i_pubkey;
  decltype(&::EVP_PKEY_free) pkey_free;
  decltype(&::EVP_MD_CTX_new) ctx_new;
  decltype(&::EVP_MD_CTX_free) ctx_free;
  decltype(&::EVP_sha256) sha256;
  decltype(&::EVP_DigestVerifyInit) verify_init;
  decltype(&::EVP_DigestVerify) verify;
  decltype(&::ERR_clear_error) clear_error;
};

// Loads libcrypto's verification calls once per process (EVP_DigestVerify
// needs OpenSSL 1.1.1 or 3). Any thread. Null, with *err set, on failure; a
// later call tries again.
const VerifyApi* loadVerify(Error* err) {
  return loadOnce<VerifyApi>(
      [](VerifyApi* got) {
        Library l(build::kCryptoLibraries);
        l.resolve(&got->d2i_pubkey, "d2i_PUBKEY");
        l.resolve(&got->pkey_free, "EVP_PKEY_free");
        l.resolve(&got->ctx_new, "EVP_MD_CTX_new");
        l.resolve(&got->ctx_free, "EVP_MD_CTX_free");
        l.resolve(&got->sha256, "EVP_sha256");
        l.resolve(&got->verify_init, "EVP_DigestVerifyInit");
        l.resolve(&got->verify, "EVP_DigestVerify");
        l.resolve(&got->clear_error, "ERR_clear_error");
        // The lookups above are not checked one by one; this one result decides whether the table
        // is usable.
        return l.error();
      },
      err);
}

// The deleters carry their free function with them, because it is known only once the library is
// loaded.
struct PkeyFree {
  decltype(&::EVP_PKEY_free) free;
  void operator()(EVP_PKEY* k) const { free(k); }
};
struct VerifyCtxFree {
  decltype(&::EVP_MD_CTX_free) free;
  void operator()(EVP_MD_CTX* c) const { free(c); }
};

// Whatever fails while it lives leaves its reasons on this thread's error
// queue; none of them is wanted once the answer is known.
struct ErrorQueueClear {
  const VerifyApi* api;
  ~ErrorQueueClear() { api->clear_error(); }
};

}  // namespace

// Frees its EVP_PKEY through the pointer held in the deleter, so the last PublicKey copy to go
// needs no table at hand.
struct VerifierKey {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey;
};

Error prepareKey(PublicKey* key) {
  // Dropped before anything can fail, so a key whose preparation fails does not keep an older
  // verifier.
  key->verifier.reset();
  Error err;
  const VerifyApi* api = loadVerify(&err);
  if (api == nullptr) return err;
  const ErrorQueueClear clear{api};
  // d2i_PUBKEY moves the pointer it is given past what it read, so it gets a local one.
  const auto* p = reinterpret_cast<const unsigned char*>(key->spki.data());
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(api->d2i_pubkey(nullptr, &p, static_cast<long>(key->spki.size())),
                                           PkeyFree{api->pkey_free});
  if (!pkey) return Error::crypto("d2i_PUBKEY", 0, "the key was not read");
  auto verifier = std::make_shared<VerifierKey>();
  verifier->pkey = std::move(pkey);
  key->verifier = std::move(verifier);
  return {};
}

Error verifyPrepared(const VerifierKey& key, std::string_view message, std::string_view der_signature) {
  Error err;
  const VerifyApi* api = loadVerify(&err);
  if (api == nullptr) return err;
  // Declared before ctx and so destroyed after it: the queue is cleared last, on every return
  // below.
  const ErrorQueueClear clear{api};
  std::unique_ptr<EVP_MD_CTX, VerifyCtxFree> ctx(api->ctx_new(), VerifyCtxFree{api->ctx_free});
  if (!ctx) return Error::outOfMemory("EVP_MD_CTX_new");
  // Each call has a context of its own and only reads the key, so one VerifierKey can serve
  // several checks. A failure here says nothing about the signature, hence kCrypto and not
  // kVerification.
  if (api->verify_init(ctx.get(), nullptr, api->sha256(), nullptr, key.pkey.get()) != 1)
    return Error::crypto("EVP_DigestVerifyInit", 0, "verification unavailable");
  // Hashes the message and checks the signature in one call, so the message goes in whole and not
  // as a digest.
  const int rc = api->verify(ctx.get(), reinterpret_cast<const unsigned char*>(der_signature.data()),
                             der_signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                             message.size());
  // EVP_DigestVerify returns 1 for a match, 0 for a mismatch and may return a negative value for
  // other errors, such as malformed DER. Testing for anything but 1 rejects them all; a plain
  // truth test would accept -1.
  if (rc != 1) return Error::verification("signature does not verify", Mismatch::kSignature);
  return {};
}

}  // namespace quillmarsh
