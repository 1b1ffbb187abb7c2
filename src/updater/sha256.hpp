#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <memory>
#include <string>

#include "base/error.hpp"

namespace quillmarsh {

struct CryptoApi;  // updater/libs.hpp

// An incremental SHA-256 over bytes as they arrive (OpenSSL's EVP). Owns its
// digest context; move-only; one thread at a time.
class Sha256 {
 public:
  // Prepares *out for a new digest. Fails when libcrypto cannot be loaded or
  // the context cannot be set up.
  static Error Begin(Sha256* out);

  // Adds `n` bytes. Fails only on a library fault.
  Error Update(const void* data, size_t n);

  // Ends the digest and returns it as 64 lowercase hex digits; empty on a
  // library fault. The object must be Begun again before further use.
  std::string FinishHex();

 private:
  struct CtxFree {
    void operator()(EVP_MD_CTX* ctx) const;
  };
  const CryptoApi* api_ = nullptr;  // set by Begin; the library stays loaded
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx_;
};

}  // namespace quillmarsh
