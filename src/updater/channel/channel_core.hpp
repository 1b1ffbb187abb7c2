#pragma once

// A channel as the check cycle follows it: Channel's whole behaviour, with
// the clock it reads and the flag that aborts its fetches given by its
// owner. The public Channel is one of these on the system's clock.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "quillmarsh/channel.hpp"
#include "quillmarsh/error.hpp"
#include "quillmarsh/types.hpp"
#include "updater/channel/log_check.hpp"
#include "updater/net/mirrors.hpp"
#include "updater/net/request_headers.hpp"
#include "updater/net/transport.hpp"
#include "updater/trust/log/checkpoint.hpp"
#include "updater/trust/manifest.hpp"
#include "updater/trust/rollout.hpp"
#include "updater/trust/signature.hpp"

namespace quillmarsh {

// Whether a copy running `running` takes `release`: when it is newer, or
// when its entry names `running` as a version to come back from.
bool takes(const Release& release, std::string_view running);

// True when `release` is older than `running` and lists it as a version
// to come back from: a signed way back.
bool isWayBack(const Release& release, std::string_view running);

// Takes its settings and running version as checked (checkChannelSettings,
// by checkSettings or by the public Channel) and checks neither again.
// Borrows `clock` and `cancel` (null: a fetch runs to its end), which must
// outlive it. One thread at a time.
class ChannelCore {
 public:
  ChannelCore(ChannelSettings settings, std::string running_version, TransferLimits limits, Clock* clock,
              const std::atomic<bool>* cancel);

  // As Channel::refresh, current, rolloutPercent, serial and expires.
  Error refresh(Release* in_force);
  bool current(Release* out) const;
  int rolloutPercent() const;
  std::uint64_t serial() const;
  std::chrono::system_clock::time_point expires() const;

  const ChannelSettings& settings() const { return settings_; }
  const std::string& runningVersion() const { return running_version_; }

  // The refusal of its settings' check, as its owner made it: when it is
  // not empty, every refresh answers with it and fetches nothing.
  void refuseWith(Error why) { refused_ = std::move(why); }

  // The address the accepted manifest came from, redirects followed: what
  // its relative addresses resolve against. Empty before one is accepted.
  const std::string& manifestAddress() const { return accepted_from_; }

  // A serial this copy accepted before, in an earlier run: no manifest
  // below it is accepted from now on.
  void remember(std::uint64_t serial) { highest_serial_ = std::max(highest_serial_, serial); }

  // The last checkpoint of the channel's log this copy took, in an
  // earlier run or in this one (origin empty: none): every later one must
  // extend it. One of another origin than the one held is not taken.
  void rememberLog(const Checkpoint& checkpoint) {
    if (!checkpoint.origin.empty() &&
        (log_.origin.empty() || (log_.origin == checkpoint.origin && checkpoint.size > log_.size)))
      log_ = checkpoint;
  }
  const Checkpoint& logCheckpoint() const { return log_; }

  // Hears a log that shrank or forked (Mismatch::kLogForked), once for
  // each new reason; empty: nobody. Called on the thread that refreshes.
  void onLogForked(std::function<void(const Error&)> forked) { log_forked_ = std::move(forked); }

  // From now on refresh and current report the build in force only when
  // the copy of `identity` (installIdentity) is inside its rollout, as
  // Channel does for the program's own copy; the cycle judges that itself.
  void judgeRolloutFor(std::string identity) { rollout_identity_ = std::move(identity); }

  // How long until one of the manifest's addresses may be asked again,
  // every one having asked to be left alone (Retry-After): -1 s when one
  // may be asked now.
  std::chrono::seconds hold() const;

  // From now on the manifest's addresses after the first are tried in the
  // order of the copy of `identity` (mirrorOrder).
  void spreadMirrorsBy(std::string_view identity);

  // The hosts held back, shared with the downloads of the same copy;
  // borrowed, it must outlive this object. Null: this object's own.
  void shareHolds(HostHolds* holds) { holds_ = holds != nullptr ? holds : &own_holds_; }

  // Hears each move of a manifest fetch from one address to the next, and
  // why; empty: nobody. Called on the thread that refreshes.
  void onMoved(std::function<void(const std::string&, const std::string&, const Error&)> moved) {
    moved_ = std::move(moved);
  }

  // Headers for the manifest's origin (fetch), borrowed: they must outlive
  // this object. Null: none.
  void sendHeaders(const RequestHeaders* headers) { headers_ = headers; }

  // From now on this copy is a folder (UpdateSettings::tree_root): it
  // takes only a folder build's entry, from a manifest of up to
  // kTreeManifestCap, and a one-file entry is refused (kNoBuild).
  void takeFolders() { form_ = BuildForm::kTree; }

  // Where the manifest is fetched from now on, borrowed: it must outlive
  // this object. Null: a new connection of the real client each time.
  void fetchThrough(Transport* transport) { transport_ = transport; }

 private:
  Error parseKeys();
  Error fetchAndJudge();
  Error fetchFrom(const std::string& address, std::chrono::seconds* hold);
  Error fetchLogDocument(const std::string& url, std::uint64_t cap, std::string* body);
  Error checkLog(const std::string& manifest_address, std::string_view envelope, std::uint64_t index,
                 Checkpoint* taken);
  bool inForce(std::int64_t now) const { return accepted_ && accepted_expires_ > now; }
  bool inForceNow() const;

  ChannelSettings settings_;
  std::string running_version_;
  TransferLimits limits_;
  Clock* clock_;
  const std::atomic<bool>* cancel_;
  const RequestHeaders* headers_ = nullptr;
  Error refused_;  // empty: the settings passed their check

  Transport* transport_ = nullptr;
  BuildForm form_ = BuildForm::kFile;
  std::string rollout_identity_;        // empty: no rollout judged
  std::vector<std::string> addresses_;  // the manifest's, in the order tried
  HostHolds own_holds_;
  HostHolds* holds_ = &own_holds_;
  std::function<void(const std::string&, const std::string&, const Error&)> moved_;
  std::vector<PublicKey> keys_;       // parsed, and prepared for verifying, on first use
  std::vector<PublicKey> witnesses_;  // the log's, parsed with keys_
  Checkpoint log_;                    // the last checkpoint taken; origin empty: none
  TileCache tiles_;
  std::function<void(const Error&)> log_forked_;
  std::string fork_reported_;  // the last fork told of
  bool keys_parsed_ = false;
  // The accepted manifest's build, url resolved, with its serial and expiry.
  std::optional<Release> accepted_;
  std::uint64_t accepted_serial_ = 0;
  std::int64_t accepted_expires_ = 0;
  RolloutPlan accepted_rollout_;
  std::string accepted_from_;
  std::string etag_;              // the accepted manifest's entity-tag; empty when it came without one
  std::string etag_address_;      // the address it came from, the only one it is sent back to
  int conditional_in_a_row_ = 0;  // fetches since the last unconditional one
  std::uint64_t highest_serial_ = 0;
};

}  // namespace quillmarsh
