#include "updater/channel/channel_core.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/platform.hpp"
#include "quillmarsh/channel.hpp"
#include "quillmarsh/version.hpp"
#include "updater/channel/channel_settings.hpp"
#include "updater/net/fetch.hpp"
#include "updater/net/url.hpp"
#include "updater/trust/manifest.hpp"
#include "updater/trust/rollout.hpp"
#include "updater/trust/signature.hpp"
#include "updater/trust/tree_entry.hpp"

namespace quillmarsh {
namespace {

// What a manifest fetch may take: its body cap, room on the wire for the
// headers of it and its redirects, and a deadline, so that a server that
// trickles holds a check for a minute at most.
const FetchBounds kManifestBounds{kManifestCap, kManifestCap + std::uint64_t{32} * 1024,
                                  std::chrono::seconds(60)};
// A document of the log (its checkpoint, a tile) may take as long as the
// manifest; its cap is the caller's.
constexpr std::uint64_t kLogWireRoom = std::uint64_t{32} * 1024;
// A folder copy's: its listings are larger.
const FetchBounds kTreeManifestBounds{kTreeManifestCap, kTreeManifestCap + std::uint64_t{32} * 1024,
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

// The addresses of a folder's listing resolved by `resolveAll` (an
// address and its mirrors): its blobs' prefix and theirs, each file's
// patches.
template <typename ResolveAll>
Error resolveTree(ReleaseTree* tree, const ResolveAll& resolveAll) {
  if (Error e = resolveAll(&tree->blobs, &tree->mirrors); !e.ok()) return e;
  for (TreeFile& f : tree->files) {
    for (Patch& patch : f.patches) {
      if (Error e = resolveAll(&patch.url, &patch.mirrors); !e.ok()) return e;
    }
  }
  return {};
}

}  // namespace

bool isWayBack(const Release& release, std::string_view running) {
  return compareSemVer(release.version, running) < 0 &&
         std::any_of(release.downgrade_from.begin(), release.downgrade_from.end(),
                     [running](const std::string& v) { return compareSemVer(v, running) == 0; });
}

bool takes(const Release& release, std::string_view running) {
  return compareSemVer(release.version, running) > 0 || isWayBack(release, running);
}

ChannelCore::ChannelCore(ChannelSettings settings, std::string running_version, TransferLimits limits,
                         Clock* clock, const std::atomic<bool>* cancel)
    : settings_(std::move(settings)),
      running_version_(std::move(running_version)),
      limits_(limits),
      clock_(clock),
      cancel_(cancel) {
  spreadMirrorsBy({});
}

void ChannelCore::spreadMirrorsBy(std::string_view identity) {
  const std::vector<std::string> listed = splitAddresses(settings_.url);
  addresses_ =
      listed.empty() ? listed : mirrorOrder(listed.front(), {listed.begin() + 1, listed.end()}, identity);
}

std::chrono::seconds ChannelCore::hold() const {
  const auto now = clock_->steadyNow();
  Clock::SteadyTime soonest = Clock::SteadyTime::max();
  for (const std::string& a : addresses_) soonest = std::min(soonest, holds_->freeAt(a, now));
  if (addresses_.empty() || soonest <= now) return std::chrono::seconds(-1);
  return std::chrono::ceil<std::chrono::seconds>(soonest - now);
}

// The settings' keys, parsed and prepared once, so that no signature check
// reads a key again. They passed checkChannelSettings: what can fail here
// is the library that prepares them.
Error ChannelCore::parseKeys() {
  if (keys_parsed_) return {};
  const auto parse = [](const std::vector<std::string>& pems, std::vector<PublicKey>* out) {
    std::vector<PublicKey> parsed;
    for (const std::string& pem : pems) {
      PublicKey key;
      if (Error e = parsePublicKey(pem, &key); !e.ok()) return e;
      if (Error e = prepareKey(&key); !e.ok()) return e;
      parsed.push_back(std::move(key));
    }
    *out = std::move(parsed);
    return Error();
  };
  if (Error e = parse(settings_.keys_pem, &keys_); !e.ok()) return e;
  if (Error e = parse(settings_.log ? settings_.log_witnesses_pem : std::vector<std::string>(), &witnesses_);
      !e.ok())
    return e;
  keys_parsed_ = true;
  return {};
}

bool ChannelCore::inForceNow() const { return inForce(unixSeconds(clock_->utcNow())); }

Error ChannelCore::fetchAndJudge() {
  if (Error e = parseKeys(); !e.ok()) return e;
  Failover failover;
  failover.holds = holds_;
  failover.clock = clock_;
  failover.moved = moved_;
  return eachAddress(addresses_, failover, [this](const std::string& address, std::chrono::seconds* hold) {
    return fetchFrom(address, hold);
  });
}

// One fetch of the manifest from `address`, judged; accepted on success.
Error ChannelCore::fetchFrom(const std::string& address, std::chrono::seconds* hold) {
  std::string body;
  FetchResponse response;
  // An expired manifest is asked for whole again: a 304 could only keep
  // it. Its entity-tag is the host's it came from, and no other's.
  const bool conditional = inForceNow() && !etag_.empty() && address == etag_address_ &&
                           conditional_in_a_row_ < kMaxConditionalFetches;
  const std::string if_none_match = conditional ? etag_ : std::string();
  conditional_in_a_row_ = conditional ? conditional_in_a_row_ + 1 : 0;
  FetchBounds bounds = form_ == BuildForm::kTree ? kTreeManifestBounds : kManifestBounds;
  bounds.cancel = cancel_;
  Error fetched =
      transport_ != nullptr
          ? fetchToMemory(*transport_, address, limits_, bounds, if_none_match, &body, &response, headers_)
          : fetchToMemory(address, limits_, bounds, if_none_match, &body, &response, headers_);
  *hold = holdOf(response);
  if (Error e = std::move(fetched); !e.ok()) return failedWith(address, response, std::move(e));
  const std::int64_t now = unixSeconds(clock_->utcNow());
  if (response.status == 304 && !if_none_match.empty()) {
    if (!inForce(now)) return Error::verification("manifest expired", Mismatch::kExpired);
    return {};
  }
  Manifest m;
  if (Error e = openManifest(body, keys_, static_cast<size_t>(settings_.threshold), settings_.program,
                             settings_.build_name, now, &m, form_);
      !e.ok())
    return failedWith(address, response, std::move(e));
  // A mirror that froze, or that was rolled back, is passed over.
  if (m.serial < highest_serial_)
    return Error::verification(
        "manifest serial " + std::to_string(m.serial) + " below " + std::to_string(highest_serial_),
        Mismatch::kReplayed);
  if (compareSemVer(m.build.version, running_version_) < 0 && !isWayBack(m.build, running_version_))
    return Error::verification("manifest names " + m.build.version + ", older than " + running_version_,
                               Mismatch::kRollback);
  // The build's addresses, and its patches', are relative to where the
  // manifest came from; so is the log.
  const std::string& base = response.effective_url.empty() ? address : response.effective_url;
  Checkpoint logged;
  if (settings_.log) {
    if (Error e = checkLog(base, body, m.log_index, &logged); !e.ok()) return e;
  }
  Release build = std::move(m.build);
  keepNotesFor(&build, m.notes_before, running_version_);
  const auto resolve = [&base](std::string* url) {
    std::string resolved;
    if (Error e = resolveUrl(base, *url, &resolved); !e.ok()) return e;
    *url = std::move(resolved);
    return Error();
  };
  const auto resolveAll = [&resolve](std::string* url, std::vector<std::string>* mirrors) {
    if (Error e = resolve(url); !e.ok()) return e;
    for (std::string& m : *mirrors) {
      if (Error e = resolve(&m); !e.ok()) return e;
    }
    return Error();
  };
  // A folder build has no address of its own: its listing's are resolved below.
  if (build.tree == nullptr) {
    if (Error e = resolveAll(&build.url, &build.mirrors); !e.ok()) return e;
  }
  for (Patch& patch : build.patches) {
    if (Error e = resolveAll(&patch.url, &patch.mirrors); !e.ok()) return e;
  }
  if (build.tree != nullptr) {
    auto tree = std::make_shared<ReleaseTree>(*build.tree);
    if (Error e = resolveTree(tree.get(), resolveAll); !e.ok()) return e;
    build.tree = std::move(tree);
  }
  accepted_ = std::move(build);
  accepted_serial_ = m.serial;
  accepted_expires_ = m.expires;
  accepted_rollout_ = std::move(m.rollout);
  accepted_from_ = base;
  etag_ = response.etag;
  etag_address_ = address;
  highest_serial_ = m.serial;
  if (settings_.log) log_ = std::move(logged);
  return {};
}

Error ChannelCore::fetchLogDocument(const std::string& url, std::uint64_t cap, std::string* body) {
  FetchResponse response;
  FetchBounds bounds{cap, cap + kLogWireRoom, kManifestBounds.deadline};
  bounds.cancel = cancel_;
  Error fetched = transport_ != nullptr
                      ? fetchToMemory(*transport_, url, limits_, bounds, {}, body, &response, headers_)
                      : fetchToMemory(url, limits_, bounds, {}, body, &response, headers_);
  if (Error e = std::move(fetched); !e.ok()) return failedWith(url, response, std::move(e));
  if (response.status != 200)
    return Error::httpStatus("GET " + url, response.status, "answered " + std::to_string(response.status));
  return {};
}

// The log's proof that `envelope` is its entry at `index`, from the log
// beside the manifest's address; a fork is told of once for each reason.
Error ChannelCore::checkLog(const std::string& manifest_address, std::string_view envelope,
                            std::uint64_t index, Checkpoint* taken) {
  std::string log_base;
  if (Error e = logAddress(manifest_address, &log_base); !e.ok()) return e;
  const LogKeys keys{&keys_, static_cast<size_t>(settings_.threshold), &witnesses_,
                     static_cast<size_t>(settings_.log_witness_threshold)};
  Error e = checkLogged([this](const std::string& url, std::uint64_t cap,
                               std::string* body) { return fetchLogDocument(url, cap, body); },
                        log_base, envelope, index, keys, log_, &tiles_, taken);
  if (e.is(Mismatch::kLogForked) && e.toString() != fork_reported_) {
    fork_reported_ = e.toString();
    if (log_forked_) log_forked_(e);
  }
  return e;
}

Error ChannelCore::refresh(Release* in_force) {
  Error err = refused_.ok() ? fetchAndJudge() : refused_;
  (void)current(in_force);
  return err;
}

bool ChannelCore::current(Release* out) const {
  const bool in_force = inForceNow() && (rollout_identity_.empty() ||
                                         inRollout(rollout_identity_, accepted_->version, rolloutPercent()));
  if (out != nullptr) *out = in_force ? *accepted_ : Release{};
  return in_force;
}

int ChannelCore::rolloutPercent() const {
  const std::int64_t now = unixSeconds(clock_->utcNow());
  return inForce(now) ? accepted_rollout_.percentAt(now) : 0;
}

std::uint64_t ChannelCore::serial() const { return inForceNow() ? accepted_serial_ : 0; }

std::chrono::system_clock::time_point ChannelCore::expires() const {
  if (!inForceNow()) return {};
  return std::chrono::system_clock::time_point(std::chrono::seconds(accepted_expires_));
}

Channel::Channel(ChannelSettings settings, std::string running_version, TransferLimits limits)
    : core_(std::make_unique<ChannelCore>(std::move(settings), std::move(running_version), limits,
                                          &systemClock(), nullptr)) {
  // Made without an Updater, whose start would check them: the channel's
  // part of that check, once, its refusal the answer of every refresh.
  core_->refuseWith(checkChannelSettings(core_->settings(), core_->runningVersion()));
  // This copy's place in a rollout, from the file it runs, as the cycle
  // places it: where the system cannot name that file, none is judged.
  if (const std::string own = platform::ownProgramFile(); !own.empty()) {
    core_->judgeRolloutFor(installIdentity(own));
    core_->spreadMirrorsBy(installIdentity(own));
  }
}

Channel::~Channel() = default;
Channel::Channel(Channel&&) noexcept = default;
Channel& Channel::operator=(Channel&&) noexcept = default;

Error Channel::refresh(Release* in_force) { return core_->refresh(in_force); }
bool Channel::current(Release* out) const { return core_->current(out); }
int Channel::rolloutPercent() const { return core_->rolloutPercent(); }
std::uint64_t Channel::serial() const { return core_->serial(); }
std::chrono::system_clock::time_point Channel::expires() const { return core_->expires(); }

}  // namespace quillmarsh
