// SHA-256 from OpenSSL's libcrypto (EVP), loaded when the first digest is
// begun, so that a process that never updates never maps it.
#include <openssl/evp.h>

#include <new>

#include "base/libs.hpp"
#include "base/text.hpp"
#include "config/library_config.hpp"
#include "updater/trust/sha256.hpp"

namespace quillmarsh {
namespace {

struct CryptoApi {
  decltype(&::EVP_sha256) sha256;
  decltype(&::EVP_MD_CTX_new) ctx_new;
  decltype(&::EVP_MD_CTX_free) ctx_free;
  decltype(&::EVP_DigestInit_ex) digest_init;
  decltype(&::EVP_DigestUpdate) digest_update;
  decltype(&::EVP_DigestFinal_ex) digest_final;
};

// Loads libcrypto once per process (the first of the build's candidates
// that the loader finds: OpenSSL 3 or 1.1, whose EVP calls are the same).
// Any thread may call it. Returns null and sets *err on failure; a later
// call tries again. The table stays valid for the life of the process.
const CryptoApi* loadCrypto(Error* err) {
  return loadOnce<CryptoApi>(
      [](CryptoApi* got) {
        Library l(build::kCryptoLibraries);
        l.resolve(&got->sha256, "EVP_sha256");
        l.resolve(&got->ctx_new, "EVP_MD_CTX_new");
        l.resolve(&got->ctx_free, "EVP_MD_CTX_free");
        l.resolve(&got->digest_init, "EVP_DigestInit_ex");
        l.resolve(&got->digest_update, "EVP_DigestUpdate");
        l.resolve(&got->digest_final, "EVP_DigestFinal_ex");
        return l.error();
      },
      err);
}

struct CtxFree {
  decltype(&::EVP_MD_CTX_free) free;
  void operator()(EVP_MD_CTX* ctx) const { free(ctx); }
};

}  // namespace

struct Sha256::State {
  const CryptoApi* api;
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx;
};

void Sha256::StateFree::operator()(State* state) const { delete state; }

Error Sha256::begin(Sha256* out) {
  Error err;
  const CryptoApi* api = loadCrypto(&err);
  if (api == nullptr) return err;
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(api->ctx_new(), CtxFree{api->ctx_free});
  if (!ctx) return Error::outOfMemory("EVP_MD_CTX_new");
  if (api->digest_init(ctx.get(), api->sha256(), nullptr) != 1) {
    return Error::crypto("EVP_DigestInit_ex", 0, "sha256 unavailable");
  }
  std::unique_ptr<State, StateFree> state(new (std::nothrow) State{api, std::move(ctx)});
  if (!state) return Error::outOfMemory("allocate digest state");
  out->state_ = std::move(state);
  return {};
}

Error Sha256::update(const void* data, size_t n) {
  if (state_->api->digest_update(state_->ctx.get(), data, n) != 1) {
    return Error::crypto("EVP_DigestUpdate", 0, "digest failed");
  }
  return {};
}

std::string Sha256::finishHex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const bool done = state_->api->digest_final(state_->ctx.get(), md, &len) == 1;
  state_.reset();
  return done ? hexOf(md, len) : std::string();
}

}  // namespace quillmarsh
