#include "updater/sha256.hpp"

#include "updater/libs.hpp"

namespace quillmarsh {
namespace {

// Only reached for a context that Begin made, so the library is loaded.
const CryptoApi& crypto() {
  Error ignored;
  return *loadCrypto(&ignored);
}

}  // namespace

void Sha256::CtxFree::operator()(EVP_MD_CTX* ctx) const { crypto().ctx_free(ctx); }

Error Sha256::Begin(Sha256* out) {
  Error err;
  const CryptoApi* api = loadCrypto(&err);
  if (api == nullptr) return err;
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(api->ctx_new());
  if (!ctx) return Error::Library("EVP_MD_CTX_new", 0, "out of memory");
  if (api->digest_init(ctx.get(), api->sha256(), nullptr) != 1) {
    return Error::Library("EVP_DigestInit_ex", 0, "sha256 unavailable");
  }
  out->api_ = api;
  out->ctx_ = std::move(ctx);
  return {};
}

Error Sha256::Update(const void* data, size_t n) {
  if (api_->digest_update(ctx_.get(), data, n) != 1) {
    return Error::Library("EVP_DigestUpdate", 0, "digest failed");
  }
  return {};
}

std::string Sha256::FinishHex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const bool done = api_->digest_final(ctx_.get(), md, &len) == 1;
  ctx_.reset();
  if (!done) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(static_cast<size_t>(len) * 2);
  for (unsigned int i = 0; i < len; ++i) {
    hex.push_back(kHex[md[i] >> 4]);
    hex.push_back(kHex[md[i] & 0xf]);
  }
  return hex;
}

}  // namespace quillmarsh
