// The cycle with the target from the channel's manifest in force.
#include "quillmarsh/updater.hpp"
#include "updater/admission.hpp"
#include "updater/channel_core.hpp"
#include "updater/cycle_steps.hpp"
#include "updater/notify.hpp"
#include "updater/rollout.hpp"
#include "updater/sha256.hpp"
#include "updater/supervisor.hpp"

namespace quillmarsh {

void followChannel(CycleContext& c) {
  ChannelCore channel(c.settings.channel, c.settings.running_version, c.settings.limits, &c.clock,
                      &c.signal.stopFlag());
  auto next_fetch = c.clock.steadyNow();  // the first cycle fetches
  // A copy's rollout identity: the machine's and the file it would replace.
  Admission admission(
      [&c] { return installIdentity(c.program.found.ok() ? c.program.path : c.argument_zero); });
  for (bool first = true;; first = false) {
    const CycleContext::Woke woke = c.wait();
    if (woke == CycleContext::Woke::kStopped) return;
    notify(c.observer(), [&](UpdateObserver& o) { o.onCheck(c.settings.running_version); });
    // The health point of a build started on probation: its first cycle,
    // unless the program confirms it itself.
    if (first && c.settings.health_point == UpdateSettings::HealthPoint::kFirstCycle) confirmHealthy();
    if (woke == CycleContext::Woke::kAsked || c.clock.steadyNow() >= next_fetch) {
      const Error err = channel.refresh(nullptr);
      notify(c.observer(), [&](UpdateObserver& o) { o.onManifestChecked(err); });
      if (c.signal.stopRequested()) return;
      next_fetch = c.clock.steadyNow() + c.spread(c.settings.channel.period);
    }
    Release target;
    if (!channel.current(&target) || compareSemVer(target.version, c.settings.running_version) <= 0) continue;
    if (admission.judge(target, channel.rolloutPercent(), c.clock.steadyNow()) !=
        Admission::Verdict::kAdmitted)
      continue;
    // An entry whose bytes are this copy's own (a build published under
    // another version) is where this copy already is.
    if (sameHexDigest(c.ownDigest(), target.sha256)) continue;
    // Until its parent has made it the program's file, a build on
    // probation leaves that file alone.
    if (!releaseCommitted()) continue;
    const StepOutcome outcome =
        c.settings.probation.count() > 0 ? attemptOnProbation(c, target) : attempt(c, target);
    switch (outcome.step) {
      case Step::kRestarted:
        return;
      case Step::kRolledBack:
        admission.rolledBack(target);
        continue;
      case Step::kCancelled:
        continue;  // the next wait ends the cycle
      case Step::kAbandoned:
        if (outcome.why.kind() == ErrorKind::kCancelled) return;
        break;  // the commit failed: not the build's fault, but not at once again
      case Step::kFailed:
        break;
    }
    const std::chrono::milliseconds wait = admission.failed(
        target, c.clock.steadyNow(), [&c](std::chrono::milliseconds d) { return c.spread(d); });
    notify(c.observer(), [&](UpdateObserver& o) { o.onBackoff(target.version, wait); });
  }
}

}  // namespace quillmarsh
