#include "updater/channel/admission.hpp"

#include <algorithm>

#include "updater/transfer/progress.hpp"
#include "updater/trust/rollout.hpp"
#include "updater/trust/sha256.hpp"

namespace quillmarsh {
namespace {

// A channel's failed attempts at one build wait this long before the next
// at the same build, doubling with each failure up to the cap, each wait
// spread by ±10%: a release whose bytes never match costs its host a few
// fetches an hour per copy, not one per cycle. Another build is tried at
// once.
constexpr std::chrono::milliseconds kFirstBackoff = std::chrono::seconds(5);
constexpr std::chrono::milliseconds kMostBackoff = std::chrono::hours(1);

}  // namespace

std::chrono::milliseconds backoffAfter(int failures) {
  std::chrono::milliseconds wait = kFirstBackoff;
  for (int i = 1; i < failures && wait < kMostBackoff; ++i) wait *= 2;
  return std::min(wait, kMostBackoff);
}

bool Admission::rolledBackBuild(const std::string& sha256) const {
  return std::any_of(rolled_back_.begin(), rolled_back_.end(),
                     [&sha256](const std::string& s) { return sameHexDigest(s, sha256); });
}

void Admission::rolledBack(const Release& release) {
  if (!rolledBackBuild(release.sha256)) rolled_back_.push_back(release.sha256);
}

bool Admission::forgives(const Release& release, std::uint64_t moved) {
  if (movedEnough(moved, release.size)) {
    small_in_a_row_ = 0;
    return true;
  }
  // One that moved nothing is in the row too: it is not forgiven either.
  small_in_a_row_ = sameHexDigest(release.sha256, small_sha256_) ? small_in_a_row_ + 1 : 1;
  small_sha256_ = release.sha256;
  return moved > 0 && small_in_a_row_ <= kSmallAttemptsForgiven;
}

Admission::Verdict Admission::judge(const Release& release, int percent, Clock::SteadyTime now) {
  if (percent < 100) {
    if (identity_.empty()) identity_ = make_identity_();
    if (!inRollout(identity_, release.version, percent)) return Verdict::kOutsideRollout;
  }
  if (rolledBackBuild(release.sha256)) return Verdict::kRolledBack;
  if (sameHexDigest(release.sha256, failed_sha256_) && now < retry_at_) return Verdict::kBackingOff;
  return Verdict::kAdmitted;
}

std::chrono::milliseconds Admission::failed(
    const Release& release, Clock::SteadyTime now,
    const std::function<std::chrono::milliseconds(std::chrono::milliseconds)>& spread,
    std::chrono::milliseconds at_least) {
  failures_ = sameHexDigest(release.sha256, failed_sha256_) ? failures_ + 1 : 1;
  failed_sha256_ = release.sha256;
  const std::chrono::milliseconds backoff = backoffAfter(failures_);
  const std::chrono::milliseconds wait = spread(std::max(backoff, at_least));
  retry_at_ = now + wait;
  return wait;
}

}  // namespace quillmarsh
