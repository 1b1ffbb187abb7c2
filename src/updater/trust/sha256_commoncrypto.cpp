// SHA-256 from CommonCrypto, part of libSystem on every Mac.
#include <CommonCrypto/CommonDigest.h>

#include <algorithm>
#include <new>

#include "base/text.hpp"
#include "updater/trust/sha256.hpp"

namespace quillmarsh {

struct Sha256::State {
  CC_SHA256_CTX ctx;
};

void Sha256::StateFree::operator()(State* state) const { delete state; }

Error Sha256::begin(Sha256* out) {
  std::unique_ptr<State, StateFree> state(new (std::nothrow) State);
  if (!state) return Error::outOfMemory("allocate digest state");
  // *out is assigned only after this succeeds, so a failed begin leaves it as it was.
  if (CC_SHA256_Init(&state->ctx) != 1) return Error::crypto("CC_SHA256_Init", 0, "digest failed");
  out->state_ = std::move(state);
  return {};
}

Error Sha256::update(const void* data, size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  // CC_LONG is 32 bits wide.
  while (n > 0) {
    // At most 1 GiB a turn, so the cast to CC_LONG loses nothing: 2.5 GiB goes in as 1, 1 and 0.5.
    // With n of 0 the loop makes no call and the update succeeds.
    const size_t take = std::min<size_t>(n, size_t{1} << 30);
    if (CC_SHA256_Update(&state_->ctx, p, static_cast<CC_LONG>(take)) != 1) {
      return Error::crypto("CC_SHA256_Update", 0, "digest failed");
    }
    p += take;
    n -= take;
  }
  return {};
}

std::string Sha256::finishHex() {
  unsigned char md[CC_SHA256_DIGEST_LENGTH];
  const bool done = CC_SHA256_Final(md, &state_->ctx) == 1;
  // A finalized context cannot take more data, so the state goes whether or not the digest came
  // out; begin must make a new one.
  state_.reset();
  return done ? hexOf(md, sizeof md) : std::string();
}

}  // namespace quillmarsh
