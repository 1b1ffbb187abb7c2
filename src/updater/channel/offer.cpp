/*
 * Keeps the one release on offer and the program's answer to it under a single mutex. post sets
 * the offer, install marks it asked, takeInstall turns that into an install under way, and
 * installEnded clears both marks. While an install is under way, post, withdraw and skip leave the
 * offer alone; close clears it regardless. What the note methods record decides nothing here;
 * snapshot copies it out.
 */
#include "updater/channel/offer.hpp"

#include <algorithm>
#include <cstddef>

#include "updater/trust/sha256.hpp"

namespace quillmarsh {
namespace {

// The builds a process remembers skipping; the oldest is forgotten first.
constexpr size_t kMostSkipped = 64;

}  // namespace

// The caller holds mu_, which one thread must not lock twice.
bool OfferBoard::skippedLocked(const Release& release) const {
  return std::any_of(skipped_.begin(), skipped_.end(), [&release](const auto& s) {
    return s.first == release.version && (s.second.empty() || sameHexDigest(s.second, release.sha256));
  });
}

bool OfferBoard::skipped(const Release& release) const {
  std::lock_guard<std::mutex> lock(mu_);
  return skippedLocked(release);
}

bool OfferBoard::post(const Release& release) {
  std::lock_guard<std::mutex> lock(mu_);
  if (skippedLocked(release)) {
    if (!installing_) offer_.reset();
    return false;
  }
  const bool same =
      offer_ && offer_->version == release.version && sameHexDigest(offer_->sha256, release.sha256);
  // Posting the build already on offer keeps asked_, or a request made between two cycles would be
  // lost. Another build clears it, since the program asked for the old one.
  if (!same && !installing_) {
    offer_ = release;
    asked_ = false;
  }
  // reported_ outlives withdraw and close, so the same build offered again after them is not
  // announced twice.
  if (sameHexDigest(reported_, release.sha256)) return false;
  reported_ = release.sha256;
  return true;
}

void OfferBoard::withdraw() {
  std::lock_guard<std::mutex> lock(mu_);
  if (installing_) return;
  offer_.reset();
  asked_ = false;
}

bool OfferBoard::takeInstall(const Release& release) {
  std::lock_guard<std::mutex> lock(mu_);
  // Matched by digest, so a request for one build never starts another.
  if (!asked_ || installing_ || !offer_ || !sameHexDigest(offer_->sha256, release.sha256)) return false;
  installing_ = true;
  return true;
}

// The offer itself stays, so after a failed install the program can ask again without a new post.
void OfferBoard::installEnded() {
  std::lock_guard<std::mutex> lock(mu_);
  installing_ = false;
  asked_ = false;
}

void OfferBoard::close() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  offer_.reset();
  asked_ = false;
  installing_ = false;
  known_.installing = Release{};
}

void OfferBoard::reopen() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = false;
}

Error OfferBoard::install() {
  std::lock_guard<std::mutex> lock(mu_);
  // Tested before the offer, which close has removed: the answer then names the ended cycle, not a
  // missing release.
  if (closed_)
    return Error::refused("install: the update cycle has ended; nothing it offered can be installed");
  if (!offer_) return Error::refused("install: no release is on offer");
  if (asked_ || installing_)
    return Error::refused("install: an install of " + offer_->version + " is under way");
  asked_ = true;
  return {};
}

void OfferBoard::skip(std::string_view version) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string sha;
  // The digest is known only for the version on offer, and must be read before the reset below.
  // Any other version is stored with an empty one, which skips all its builds.
  if (offer_ && offer_->version == version) sha = offer_->sha256;
  skipped_.emplace_back(std::string(version), std::move(sha));
  if (skipped_.size() > kMostSkipped) skipped_.erase(skipped_.begin());
  if (offer_ && offer_->version == version && !installing_) {
    offer_.reset();
    asked_ = false;
  }
}

bool OfferBoard::offered(Release* out) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (out != nullptr) *out = offer_ ? *offer_ : Release{};
  return offer_.has_value();
}

bool OfferBoard::installing() const {
  std::lock_guard<std::mutex> lock(mu_);
  return asked_ || installing_;
}

void OfferBoard::noteCurrent(const Release* current, int percent, bool in_rollout) {
  std::lock_guard<std::mutex> lock(mu_);
  known_.current = current != nullptr ? *current : Release{};
  known_.rollout_percent = current != nullptr ? percent : 0;
  known_.in_rollout = current != nullptr && in_rollout;
}

void OfferBoard::noteAttempt(const Release* release) {
  std::lock_guard<std::mutex> lock(mu_);
  known_.installing = release != nullptr ? *release : Release{};
}

void OfferBoard::noteResult(const Error& result) {
  std::lock_guard<std::mutex> lock(mu_);
  known_.last_error = result;
}

void OfferBoard::noteBlocked(const Error& why) {
  std::lock_guard<std::mutex> lock(mu_);
  known_.blocked = why;
}

UpdaterState OfferBoard::snapshot(const std::string& running_version) const {
  // One lock covers known_ and offer_, so the copy shows both at the same moment.
  std::lock_guard<std::mutex> lock(mu_);
  UpdaterState s = known_;
  s.running_version = running_version;
  s.offered = offer_ ? *offer_ : Release{};
  return s;
}

}  // namespace quillmarsh
