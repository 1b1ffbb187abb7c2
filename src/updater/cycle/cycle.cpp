#include "updater/cycle/cycle.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <random>
#include <string_view>
#include <utility>

#include "base/notify.hpp"
#include "base/platform.hpp"
#include "updater/cycle/cycle_steps.hpp"
#include "updater/cycle/probation_exec.hpp"
#include "updater/install/restart.hpp"
#include "updater/install/restart_exec.hpp"
#include "updater/install/supervisor.hpp"
#include "updater/install/tree_stage.hpp"
#include "updater/trust/rollout.hpp"

namespace quillmarsh {
namespace {

// The least time between two cycles that check-nows begin.
constexpr std::chrono::seconds kCheckNowGap{1};

// A seed that differs between copies started together: the system's
// entropy, or the clock and the process where there is none to be had.
std::uint64_t spreadSeed() {
  try {
    return std::random_device{}();
  } catch (const std::exception&) {
    return static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
           static_cast<std::uint64_t>(::getpid());
  }
}

}  // namespace

StepOutcome failedWith(CycleContext& c, const Release& target, Error e, std::uint64_t staged_before) {
  notify(c.observer(), [&](UpdateObserver& o) { o.onAttemptFailed(e); });
  const Step step = e.kind() == ErrorKind::kCancelled ? Step::kCancelled : Step::kFailed;
  const std::uint64_t staged = c.download.kept(target);
  return {step, std::move(e), staged > staged_before ? staged - staged_before : 0};
}

std::chrono::milliseconds CycleContext::spread(std::chrono::milliseconds d) const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double, std::milli>(d) *
                                                               std::clamp(factor(), 0.9, 1.1));
}

CycleContext::Woke CycleContext::wait() {
  const auto deadline = clock.steadyNow() + settings.period;
  for (;;) {
    if (clock.steadyNow() < hurry_from_ && signal.checkNowPending())
      clock.waitUntil(std::min(deadline, hurry_from_), signal, false);
    clock.waitUntil(deadline, signal);
    if (signal.stopRequested()) return Woke::kStopped;
    const auto now = clock.steadyNow();
    if (now >= deadline || now >= hurry_from_) break;
    // A check-now sooner than it may hurry the cycle: round again.
  }
  if (!signal.takeCheckNow()) return Woke::kPeriod;
  hurry_from_ = clock.steadyNow() + kCheckNowGap;
  return Woke::kAsked;
}

const std::string& CycleContext::identity() {
  if (identity_.empty()) identity_ = installIdentity(program.found.ok() ? program.path : argument_zero);
  return identity_;
}

Failover CycleContext::failover() {
  Failover f;
  f.holds = &holds;
  f.clock = &clock;
  f.moved = [this](const std::string& from, const std::string& to, const Error& why) {
    notify(observer(), [&](UpdateObserver& o) { o.onMirrorTried(from, to, why); });
  };
  return f;
}

bool offeredAndAsked(CycleContext& c, const Release& target) {
  if (c.settings.install != Install::kWhenAsked) return true;
  if (c.signal.offers().post(target))
    notify(c.observer(), [&](UpdateObserver& o) { o.onUpdateAvailable(target); });
  return c.signal.offers().takeInstall(target);
}

bool mayReplace(CycleContext& c, const Release& target) {
  if (!c.program.found.ok()) return true;  // the attempt reports that there is no file
  bool news = false;
  const Error& why = c.replaceable.ask(c.program.path, platform::packageRoots(), &c.signal.stopFlag(), &news);
  c.signal.offers().noteBlocked(why);
  if (!why.ok() && news) notify(c.observer(), [&](UpdateObserver& o) { o.onUpdateBlocked(target, why); });
  return why.ok();
}

StepOutcome attempt(CycleContext& c, const Release& target) {
  notify(c.observer(), [&](UpdateObserver& o) { o.onUpdateBegun(target.version); });
  Error e = c.program.found;
  const std::uint64_t staged = c.download.kept(target);
  Error unflushed;
  if (e.ok()) e = c.download.stage(target, c.identity(), nullptr, &unflushed);
  if (!e.ok()) return failedWith(c, target, std::move(e), staged);
  return restartInto(c, target, unflushed);
}

StepOutcome restartInto(CycleContext& c, const Release& target, const Error& unflushed) {
  if (!unflushed.ok())
    notify(c.observer(), [&](UpdateObserver& o) { o.onFlushFailed(target.version, unflushed); });
  (void)restartAs(chooseRestart(c.settings.restart, restartEnvironment()), c.argument_zero, c.program.path,
                  c.observer());
  return {Step::kRestarted, {}};
}

StepOutcome attemptOnProbation(CycleContext& c, const Release& target) {
  notify(c.observer(), [&](UpdateObserver& o) { o.onUpdateBegun(target.version); });
  Error e = c.program.found;
  Probation probation;
  if (e.ok()) e = Probation::prepare(&probation, c.env);
  StagedFile staged;
  const std::uint64_t kept = c.download.kept(target);
  if (e.ok()) e = c.download.stage(target, c.identity(), &staged, nullptr);
  if (!e.ok()) return failedWith(c, target, std::move(e), kept);
  return startOnProbation(c, target, probation, std::move(staged));
}

StepOutcome startOnProbation(CycleContext& c, const Release& target, Probation& probation,
                             StagedFile staged) {
  ProbationOutcome o{ProbationEnd::kAbandoned, {}};
  // By exec, this returns only when the exec failed.
  const bool by_exec = chooseRestart(c.settings.restart, restartEnvironment()) == Restart::kExec &&
                       probationByExec(c, target, staged, &o);
  if (!by_exec)
    o = probation.run(std::move(staged), c.argument_zero, c.settings.probation, c.clock, c.signal,
                      c.observer());
  return probationEnded(c, target, std::move(o));
}

StepOutcome probationEnded(CycleContext& c, const Release& target, ProbationOutcome o) {
  switch (o.end) {
    case ProbationEnd::kCommitted:
      if (!o.why.ok())
        notify(c.observer(), [&](UpdateObserver& obs) { obs.onFlushFailed(target.version, o.why); });
      notify(c.observer(), [&](UpdateObserver& obs) { obs.onProbationPassed(target.version); });
      // A copy is the process the user started and the current release:
      // one in between, which a later one replaced, has nothing left to do.
      c.superseded = o.outlives_parent && startedOnProbation();
      return {Step::kRestarted, {}};
    case ProbationEnd::kRolledBack:
      // Reported by the loop, once it has remembered the release.
      return {Step::kRolledBack, std::move(o.why)};
    case ProbationEnd::kAbandoned:
      break;
  }
  notify(c.observer(), [&](UpdateObserver& obs) { obs.onProbationAbandoned(target.version, o.why); });
  return {Step::kAbandoned, std::move(o.why)};
}

void runCycle(const UpdateSettings& settings, const std::string& argument_zero, const ProgramFile& program,
              Clock& clock, CycleSignal& signal, const std::function<double()>& spread, Env& env,
              Transport* transport) {
  std::function<double()> factor = spread;
  if (!factor) {
    factor = [random = std::mt19937_64(spreadSeed())]() mutable {
      return std::uniform_real_distribution<double>(0.9, 1.1)(random);
    };
  }
  HttpTransport http;
  CycleContext context{settings,
                       argument_zero,
                       program,
                       clock,
                       signal,
                       std::move(factor),
                       transport != nullptr ? *transport : http,
                       env};
  // What ended processes staged beside the file, and nobody holds.
  if (program.found.ok()) sweepStaged(program.path);
  if (!program.tree.folder.empty()) sweepStagedTrees(program.tree.folder);
  const bool pinned = settings.channel.url.empty();
  // Checked with the settings (checkSettings); bound here to their
  // origin, the first address's: a mirror elsewhere gets none. Where that
  // cannot be done (libcurl's URL API missing), none are sent anywhere.
  const std::vector<std::string> channel = splitAddresses(settings.channel.url);
  (void)RequestHeaders::make(pinned || channel.empty() ? settings.target.url : channel.front(),
                             settings.headers, &context.headers);
  if (settings.channel.url.empty()) {
    followPinned(context);
  } else {
    followChannel(context);
  }
  if (context.superseded) endSupersededRelease();
}

}  // namespace quillmarsh
