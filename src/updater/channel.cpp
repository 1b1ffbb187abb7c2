#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quillmarsh/updater.hpp"
#include "updater/channel_access.hpp"
#include "updater/clock.hpp"
#include "updater/fetch.hpp"
#include "updater/manifest.hpp"
#include "updater/signature.hpp"

namespace quillmarsh {
namespace {

// What a manifest fetch may take: its body cap, room on the wire for the
// headers of it and its redirects, and a deadline, so that a server that
// trickles holds a check for a minute at most.
const FetchBounds kManifestBounds{kManifestCap, kManifestCap + std::uint64_t{32} * 1024,
                                  std::chrono::seconds(60)};

// A 304 answers for the manifest in force only by its ETag, which anyone
// can read off the real server and send with an older signed manifest:
// after this many conditional fetches in a row the next is unconditional,
// so such a forgery holds for a dozen fetches at most.
constexpr int kMaxConditionalFetches = 11;

// Whole seconds since the epoch, as a manifest's expiry is written.
std::int64_t unixSeconds(Clock::UtcTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

struct Channel::State {
  ChannelSettings settings;
  std::string running_version;
  TransferLimits limits;
  Clock* clock = &systemClock();
  const std::atomic<bool>* cancel = nullptr;
  std::vector<PublicKey> keys;  // parsed, and prepared for verifying, on first use
  bool keys_parsed = false;
  // The accepted manifest's build, url resolved, with its serial and expiry.
  std::optional<Release> accepted;
  std::uint64_t accepted_serial = 0;
  std::int64_t accepted_expires = 0;
  int accepted_rollout = 100;
  std::string etag;              // the accepted manifest's entity-tag; empty when it came without one
  int conditional_in_a_row = 0;  // fetches since the last unconditional one
  std::uint64_t highest_serial = 0;

  // The settings' keys, parsed and prepared once, so that no signature
  // check reads a key again; refuses settings no manifest could be judged
  // by.
  Error parseKeys() {
    if (keys_parsed) return {};
    if (!isSemVer(running_version))
      return Error::refused("running version " + running_version + " is not a SemVer version");
    if (settings.keys_pem.empty()) return Error::refused("a channel without keys");
    std::vector<PublicKey> parsed;
    for (const std::string& pem : settings.keys_pem) {
      PublicKey key;
      if (Error e = parsePublicKey(pem, &key); !e.ok()) return e;
      if (Error e = prepareKey(&key); !e.ok()) return e;
      parsed.push_back(std::move(key));
    }
    keys = std::move(parsed);
    keys_parsed = true;
    return {};
  }

  // Whether the accepted manifest is still in force at `now`.
  bool inForce(std::int64_t now) const { return accepted && accepted_expires > now; }
  bool inForceNow() const { return inForce(unixSeconds(clock->utcNow())); }

  Error refresh() {
    if (Error e = parseKeys(); !e.ok()) return e;
    std::string body;
    FetchResponse response;
    // An expired manifest is asked for whole again: a 304 could only keep it.
    const bool conditional = inForceNow() && !etag.empty() && conditional_in_a_row < kMaxConditionalFetches;
    const std::string if_none_match = conditional ? etag : std::string();
    conditional_in_a_row = conditional ? conditional_in_a_row + 1 : 0;
    FetchBounds bounds = kManifestBounds;
    bounds.cancel = cancel;
    if (Error e = fetchToMemory(settings.url, limits, bounds, if_none_match, &body, &response); !e.ok())
      return e;
    const std::int64_t now = unixSeconds(clock->utcNow());
    if (response.status == 304 && !if_none_match.empty()) {
      if (!inForce(now)) return Error::verification("manifest expired", Mismatch::kExpired);
      return {};
    }
    Manifest m;
    if (Error e = openManifest(body, keys, settings.program, settings.build_name, now, &m); !e.ok()) return e;
    if (m.serial < highest_serial)
      return Error::verification(
          "manifest serial " + std::to_string(m.serial) + " below " + std::to_string(highest_serial),
          Mismatch::kReplayed);
    if (compareSemVer(m.build.version, running_version) < 0)
      return Error::verification("manifest names " + m.build.version + ", older than " + running_version,
                                 Mismatch::kRollback);
    Release build = std::move(m.build);
    const std::string& base = response.effective_url.empty() ? settings.url : response.effective_url;
    std::string resolved;
    if (Error e = resolveUrl(base, build.url, &resolved); !e.ok()) return e;
    build.url = std::move(resolved);
    // A patch's address is relative to the manifest, as the build's is.
    for (Patch& patch : build.patches) {
      if (Error e = resolveUrl(base, patch.url, &resolved); !e.ok()) return e;
      patch.url = std::move(resolved);
    }
    accepted = std::move(build);
    accepted_serial = m.serial;
    accepted_expires = m.expires;
    accepted_rollout = m.rollout_percent;
    etag = response.etag;
    highest_serial = m.serial;
    return {};
  }
};

Channel::Channel(ChannelSettings settings, std::string running_version, TransferLimits limits)
    : state_(std::make_unique<State>()) {
  state_->settings = std::move(settings);
  state_->running_version = std::move(running_version);
  state_->limits = limits;
}

Channel::~Channel() = default;
Channel::Channel(Channel&&) noexcept = default;
Channel& Channel::operator=(Channel&&) noexcept = default;

Error Channel::refresh(Release* in_force) {
  Error err = state_->refresh();
  (void)current(in_force);
  return err;
}

bool Channel::current(Release* out) const {
  const bool in_force = state_->inForceNow();
  if (out != nullptr) *out = in_force ? *state_->accepted : Release{};
  return in_force;
}

int Channel::rolloutPercent() const { return state_->inForceNow() ? state_->accepted_rollout : 0; }

std::uint64_t Channel::serial() const { return state_->inForceNow() ? state_->accepted_serial : 0; }

std::chrono::system_clock::time_point Channel::expires() const {
  if (!state_->inForceNow()) return {};
  return std::chrono::system_clock::time_point(std::chrono::seconds(state_->accepted_expires));
}

void ChannelAccess::bind(Channel* channel, Clock* clock, const std::atomic<bool>* cancel) {
  channel->state_->clock = clock;
  channel->state_->cancel = cancel;
}

}  // namespace quillmarsh
