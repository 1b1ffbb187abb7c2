// What the loops do with a release they take: install it at once, or fetch
// it first and hold it staged until the program asks (kWhenDownloaded) or
// the install window opens.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <utility>

#include "base/notify.hpp"
#include "updater/cycle/cycle_steps.hpp"
#include "updater/transfer/patch.hpp"
#include "updater/trust/sha256.hpp"

namespace quillmarsh {
namespace {

// Whether the settings fetch a release before its install.
bool fetchesFirst(const CycleContext& c) {
  return c.settings.install == Install::kWhenDownloaded ||
         (c.settings.install == Install::kAtOnce && !c.settings.install_window.empty());
}

// Fetches and seals `target` beside the program's file into c.held:
// kHeld, or the failure as an attempt's.
StepOutcome fetchAhead(CycleContext& c, const Release& target) {
  notify(c.observer(), [&](UpdateObserver& o) { o.onUpdateBegun(target.version); });
  Error e = c.program.found;
  const std::uint64_t kept = c.download.kept(target);
  HeldRelease held;
  held.release = target;
  if (e.ok()) e = c.download.stage(target, c.identity(), &held.staged, nullptr);
  if (!e.ok()) return failedWith(c, target, std::move(e), kept);
  c.held = std::move(held);
  return {Step::kHeld, {}};
}

// Puts what is held in place and restarts from it (on probation: starts
// it from where it is staged).
StepOutcome installHeld(CycleContext& c, bool on_probation) {
  HeldRelease held = std::move(c.held);
  c.held = HeldRelease{};
  const Release& target = held.release;
  if (!on_probation) {
    Error unflushed;
    if (Error e = held.staged.commit(&unflushed); !e.ok())
      return failedWith(c, target, std::move(e), c.download.kept(target));
    return restartInto(c, target, unflushed);
  }
  Probation probation;
  if (Error e = Probation::prepare(&probation, c.env); !e.ok())
    return failedWith(c, target, std::move(e), c.download.kept(target));
  return startOnProbation(c, target, probation, std::move(held.staged));
}

}  // namespace

bool HeldRelease::holds(const Release& r) const {
  return !empty() && release.version == r.version && sameHexDigest(release.sha256, r.sha256);
}

std::uint64_t fetchSize(CycleContext& c, const Release& target) {
  const auto usable = [&](const Patch& p) { return patchUsable(p, target.size); };
  // The own build is hashed only where a patch could be taken.
  if (std::none_of(target.patches.begin(), target.patches.end(), usable)) return target.size;
  const std::string& own = c.ownDigest();
  const auto patch = std::find_if(target.patches.begin(), target.patches.end(), [&](const Patch& p) {
    return !own.empty() && sameHexDigest(p.from, own) && usable(p);
  });
  return patch != target.patches.end() ? patch->size : target.size;
}

bool insideWindow(const DailyWindow& window, Clock::UtcTime now) {
  if (window.empty()) return true;
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  // A time the system cannot put in local terms holds nothing back.
  if (::localtime_r(&t, &local) == nullptr) return true;
  const std::chrono::minutes at{local.tm_hour * 60 + local.tm_min};
  if (window.start < window.end) return at >= window.start && at < window.end;
  return at >= window.start || at < window.end;  // across midnight
}

void dropHeld(CycleContext& c) {
  if (c.held.empty()) return;
  c.held.drop();
  if (c.settings.install == Install::kWhenDownloaded) c.signal.offers().withdraw();
}

StepOutcome takeRelease(CycleContext& c, const Release& target, bool on_probation) {
  if (!fetchesFirst(c)) return on_probation ? attemptOnProbation(c, target) : attempt(c, target);
  const bool when_downloaded = c.settings.install == Install::kWhenDownloaded;
  // Declined by the program: nothing of it is fetched, or kept.
  if (when_downloaded && c.signal.offers().skipped(target)) {
    dropHeld(c);
    return {Step::kHeld, {}};
  }
  if (!c.held.holds(target)) {
    dropHeld(c);  // a newer release replaces the one held
    StepOutcome fetched = fetchAhead(c, target);
    if (fetched.step != Step::kHeld) return fetched;
    if (when_downloaded && c.signal.offers().post(c.held.release))
      notify(c.observer(), [&](UpdateObserver& o) { o.onUpdateReady(c.held.release); });
  }
  const bool now = when_downloaded ? c.signal.offers().takeInstall(target)
                                   : insideWindow(c.settings.install_window, c.clock.utcNow());
  if (!now) return {Step::kHeld, {}};
  return installHeld(c, on_probation);
}

}  // namespace quillmarsh
