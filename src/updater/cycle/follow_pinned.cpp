// The cycle with the target fixed in the settings.
#include "base/notify.hpp"
#include "quillmarsh/updater.hpp"
#include "updater/cycle/cycle_steps.hpp"
#include "updater/install/supervisor.hpp"

namespace quillmarsh {

void followPinned(CycleContext& c) {
  // Until when the target's host asked to be left alone (Retry-After).
  Clock::SteadyTime held_until{};
  for (bool first = true;; first = false) {
    if (c.wait() == CycleContext::Woke::kStopped) return;
    notify(c.observer(), [&](UpdateObserver& o) { o.onCheck(c.settings.running_version); });
    // Started on probation by a channel's build, this build's health point
    // is its first cycle too.
    if (first && c.settings.health_point == UpdateSettings::HealthPoint::kFirstCycle) confirmHealthy();
    c.signal.offers().noteCurrent(&c.settings.target, 100, true);
    if (!versionsDiffer(c.settings.running_version, c.settings.target.version)) continue;
    if (!releaseCommitted()) continue;  // on probation: the file is its parent's to commit
    if (c.clock.steadyNow() < held_until) continue;
    if (!mayReplace(c, c.settings.target)) continue;
    Release target = c.settings.target;
    target.fetch_size = fetchSize(c, target);
    if (!offeredAndAsked(c, target)) continue;
    c.signal.offers().noteAttempt(&target);
    const StepOutcome outcome = takeRelease(c, target, false);
    c.signal.offers().noteAttempt(nullptr);
    c.signal.offers().noteResult(outcome.why);
    // Held, nothing was installed: an install asked meanwhile stands.
    if (outcome.step != Step::kHeld) c.signal.offers().installEnded();
    if (outcome.step == Step::kRestarted) return;
    if (c.download.hold().count() > 0) held_until = c.clock.steadyNow() + c.spread(c.download.hold());
  }
}

}  // namespace quillmarsh
