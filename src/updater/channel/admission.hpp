#pragma once

// Which release in force a channel's copy may fetch now: one inside its
// rollout, never one it rolled back, and one that failed only once its
// backoff has passed. Kept in memory for one run of the cycle.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "quillmarsh/error.hpp"
#include "quillmarsh/types.hpp"

namespace quillmarsh {

class Admission {
 public:
  // `identity` makes this copy's rollout identity when it is first needed
  // (installIdentity of the program's file).
  explicit Admission(std::function<std::string()> identity) : make_identity_(std::move(identity)) {}

  enum class Verdict { kAdmitted, kOutsideRollout, kRolledBack, kBackingOff };

  // Whether `release` (newer than this build), which the manifest in force
  // lets `percent` of the fleet take, may be fetched at `now`.
  Verdict judge(const Release& release, int percent, Clock::SteadyTime now);

  // `release` failed at `now`: returns how long before that same build is
  // tried again, the backoff after this many failures in a row put through
  // `spread` (the cycle's ±10%), or `at_least` (its host's Retry-After)
  // put through it where that is longer.
  std::chrono::milliseconds failed(
      const Release& release, Clock::SteadyTime now,
      const std::function<std::chrono::milliseconds(std::chrono::milliseconds)>& spread,
      std::chrono::milliseconds at_least = std::chrono::milliseconds(0));

  // An attempt at `release` failed having staged `moved` more bytes of it
  // than there were before: whether the next is tried without a backoff.
  // An attempt that moves the download forward is, unless it moved less
  // than kSmallProgress (or 1% of the build, whichever is smaller) and
  // comes after kSmallAttemptsForgiven such attempts at `release` in a row
  // (those that moved nothing among them): a host that sends a few bytes
  // and cuts is then asked no more often than one that sends none. Call
  // failed too when this says false.
  bool forgives(const Release& release, std::uint64_t moved);

  // `release` was rolled back (in this run, or, as the copy's state file
  // remembers, in an earlier one): never fetched again.
  void rolledBack(const Release& release);

 private:
  bool rolledBackBuild(const std::string& sha256) const;

  std::function<std::string()> make_identity_;
  std::string identity_;
  std::vector<std::string> rolled_back_;  // by sha256, compared as sameHexDigest does
  // The build that failed last, how often in a row, and when it may be
  // tried again.
  std::string failed_sha256_;
  int failures_ = 0;
  Clock::SteadyTime retry_at_{};
  // The build whose last attempts each moved little, and how many in a row.
  std::string small_sha256_;
  int small_in_a_row_ = 0;
};

// How many attempts in a row that broke off having moved a download less
// than movedEnough asks (updater/transfer/progress.hpp) are forgiven all
// the same; one that moved enough is forgiven however often.
inline constexpr int kSmallAttemptsForgiven = 3;

// The wait after the `failures`-th failure in a row (from 1), before its
// spread: 5 s, doubling, at most an hour.
std::chrono::milliseconds backoffAfter(int failures);

}  // namespace quillmarsh
