// The cycle with the target from the channel's manifest in force.
#include <cerrno>
#include <string>
#include <string_view>

#include "base/notify.hpp"
#include "quillmarsh/updater.hpp"
#include "updater/channel/admission.hpp"
#include "updater/channel/channel_core.hpp"
#include "updater/cycle/cycle_steps.hpp"
#include "updater/cycle/probation_exec.hpp"
#include "updater/install/exec_release.hpp"
#include "updater/install/supervisor.hpp"
#include "updater/net/health_report.hpp"
#include "updater/trust/rollout.hpp"
#include "updater/trust/sha256.hpp"
#include "updater/trust/state.hpp"

namespace quillmarsh {
namespace {

// The folder the settings keep this copy's state in: theirs, or, unset,
// the system's for the channel's program; empty for none.
std::string stateFolderOf(const UpdateSettings& s) {
  return s.state_folder ? *s.state_folder : defaultStateFolder(s.channel.program);
}

// What this copy remembers across restarts, kept in step with its state
// file: read when the cycle begins and before each attempt (another copy
// of the same file may have rolled a build back meanwhile), written when
// it learns something new. A state that cannot be used is reported, once
// for each new reason, and the cycle goes on with what it has in memory;
// so is the system's folder that the settings left it to and that cannot
// be named.
class Memory {
 public:
  Memory(CycleContext& c, ChannelCore& channel, Admission& admission)
      : c_(c),
        channel_(channel),
        admission_(admission),
        file_(stateFolderOf(c.settings), c.program.found.ok() ? c.program.path : std::string()) {
    if (!c.settings.state_folder && !file_.enabled() && c.program.found.ok())
      no_folder_ =
          Error::refused("no state is kept: the system's state folder for " + c.settings.channel.program +
                         " is not known (no absolute $HOME, or not a plain name)");
  }

  void read() {
    report(no_folder_);
    if (!file_.enabled()) return;
    CopyMemory stored;
    report(file_.load(&stored));
    take(stored);
  }

  // The manifest in force has a serial above any remembered, or came under
  // a checkpoint of the log larger than the one remembered.
  void accepted(std::uint64_t serial, std::int64_t expires, const Checkpoint& log) {
    if (!file_.enabled() || (serial <= memory_.highest_serial && log.size <= memory_.log.size)) return;
    write(CopyMemory{serial, expires, {}, log});
  }

  void rolledBack(const Release& release) { write(CopyMemory{0, 0, {{release.version, release.sha256}}}); }

  const StateFile& file() const { return file_; }

 private:
  void take(const CopyMemory& m) {
    memory_.merge(m);
    channel_.remember(memory_.highest_serial);
    channel_.rememberLog(memory_.log);
    for (const RolledBackBuild& b : memory_.rolled_back)
      admission_.rolledBack(Release{b.version, {}, b.sha256});
  }

  void write(const CopyMemory& update) {
    CopyMemory merged;
    report(file_.save(update, &merged, c_.clock, &c_.signal));
    take(merged);
  }

  void report(const Error& e) {
    // A stop that ended the wait for the lock is no fault of the state's.
    if (e.ok() || e.kind() == ErrorKind::kCancelled || e.toString() == last_reported_) return;
    last_reported_ = e.toString();
    notify(c_.observer(), [&e](UpdateObserver& o) { o.onStateIgnored(e); });
  }

  CycleContext& c_;
  ChannelCore& channel_;
  Admission& admission_;
  StateFile file_;
  Error no_folder_;  // why the system's folder, which the settings left it to, is not used
  CopyMemory memory_;
  std::string last_reported_;
};

// Tells the host the manifest in force came from how the probation of
// `version` ended, when the settings say so: once, within its bound.
void reportHealth(CycleContext& c, const ChannelCore& channel, const std::string& version,
                  std::string_view outcome) {
  if (!c.settings.health_reports || c.signal.stopRequested()) return;
  std::string address;
  Error e = healthAddress(channel.manifestAddress(), version, outcome, &address);
  if (e.ok()) e = sendHealthReport(c.transport, address, c.settings.limits, &c.signal.stopFlag());
  notify(c.observer(), [&](UpdateObserver& o) { o.onHealthReported(version, outcome, e); });
}

}  // namespace

void followChannel(CycleContext& c) {
  ChannelCore channel(c.settings.channel, c.settings.running_version, c.settings.limits, &c.clock,
                      &c.signal.stopFlag());
  channel.sendHeaders(&c.headers);
  channel.fetchThrough(&c.transport);
  channel.shareHolds(&c.holds);
  channel.onMoved(c.failover().moved);
  channel.onLogForked(
      [&c](const Error& why) { notify(c.observer(), [&why](UpdateObserver& o) { o.onLogForked(why); }); });
  channel.spreadMirrorsBy(c.identity());
  if (!c.program.tree.folder.empty()) channel.takeFolders();
  auto next_fetch = c.clock.steadyNow();  // the first cycle fetches
  bool held = false;                      // next_fetch is a host's hold
  // A copy's rollout identity: the machine's and the file it would replace.
  Admission admission([&c] { return c.identity(); });
  Memory memory(c, channel, admission);
  memory.read();
  c.state = &memory.file();
  // A health report owed for a probation by exec (version, outcome), sent
  // once a manifest says where.
  std::string owed_version;
  std::string_view owed_outcome;
  const ExecLookBack back = lookBackAtExecAttempt(c, memory.file());
  if (back.kind == ExecLookBack::Kind::kRolledBack) {
    notify(c.observer(), [&](UpdateObserver& o) { o.onRollback(back.release.version, back.why); });
    admission.rolledBack(back.release);
    memory.rolledBack(back.release);
    owed_version = back.release.version;
    owed_outcome = kHealthRolledBack;
  } else if (back.kind == ExecLookBack::Kind::kAbandoned) {
    notify(c.observer(), [&](UpdateObserver& o) { o.onProbationAbandoned(back.release.version, back.why); });
    const std::chrono::milliseconds wait = admission.failed(
        back.release, c.clock.steadyNow(), [&c](std::chrono::milliseconds d) { return c.spread(d); });
    notify(c.observer(), [&](UpdateObserver& o) { o.onBackoff(back.release.version, wait); });
  }
  for (bool first = true;; first = false) {
    const CycleContext::Woke woke = c.wait();
    if (woke == CycleContext::Woke::kStopped) return;
    notify(c.observer(), [&](UpdateObserver& o) { o.onCheck(c.settings.running_version); });
    // The health point of a build started on probation: its first cycle,
    // unless the program confirms it itself.
    if (first && c.settings.health_point == UpdateSettings::HealthPoint::kFirstCycle) confirmHealthy();
    if (takeExecCommitted()) {
      // This process, a release by exec, is the program's file now.
      (void)memory.file().saveAttempt({}, c.ownDigest());
      notify(c.observer(), [&](UpdateObserver& o) { o.onProbationPassed(c.settings.running_version); });
      owed_version = c.settings.running_version;
      owed_outcome = kHealthOk;
    }
    // A period is kept to the cycle nearest its end: one that ends within
    // half a cycle from now is due now, so that a channel period of one
    // cycle fetches at every cycle whatever its spread. A host's hold is
    // kept to the letter.
    const Clock::SteadyTime::duration slack =
        held ? Clock::SteadyTime::duration::zero() : Clock::SteadyTime::duration(c.settings.period / 2);
    if (woke == CycleContext::Woke::kAsked || c.clock.steadyNow() + slack >= next_fetch) {
      const Error err = channel.refresh(nullptr);
      notify(c.observer(), [&](UpdateObserver& o) { o.onManifestChecked(err); });
      if (c.signal.stopRequested()) return;
      next_fetch = c.clock.steadyNow() + c.spread(c.settings.channel.period);
      held = false;
      // A host that asked to be left alone longer (Retry-After) is.
      if (channel.hold() > c.settings.channel.period) {
        next_fetch = c.clock.steadyNow() + c.spread(channel.hold());
        held = true;
      }
      c.signal.offers().noteResult(err);
      if (!owed_version.empty() && !channel.manifestAddress().empty()) {
        reportHealth(c, channel, owed_version, owed_outcome);
        owed_version.clear();
      }
      if (err.ok())
        memory.accepted(
            channel.serial(),
            std::chrono::duration_cast<std::chrono::seconds>(channel.expires().time_since_epoch()).count(),
            channel.logCheckpoint());
    }
    Release target;
    const bool in_force = channel.current(&target);
    const Admission::Verdict verdict =
        in_force ? admission.judge(target, channel.rolloutPercent(), c.clock.steadyNow())
                 : Admission::Verdict::kOutsideRollout;
    c.signal.offers().noteCurrent(in_force ? &target : nullptr, channel.rolloutPercent(),
                                  verdict != Admission::Verdict::kOutsideRollout);
    const auto would_take = [&] {
      if (!in_force || !takes(target, c.settings.running_version)) return false;
      if (verdict != Admission::Verdict::kAdmitted) return false;
      // An entry whose bytes are this copy's own (a build published under
      // another version) is where this copy already is.
      if (sameHexDigest(c.ownDigest(), target.sha256)) return false;
      // Until its parent has made it the program's file, a build on
      // probation leaves that file alone.
      return releaseCommitted();
    };
    if (!would_take() || !mayReplace(c, target)) {
      c.signal.offers().withdraw();
      dropHeld(c);
      continue;
    }
    target.fetch_size = fetchSize(c, target);
    if (!offeredAndAsked(c, target)) continue;
    // Another copy of this file may have rolled it back since.
    memory.read();
    if (admission.judge(target, channel.rolloutPercent(), c.clock.steadyNow()) !=
        Admission::Verdict::kAdmitted) {
      c.signal.offers().installEnded();
      c.signal.offers().withdraw();
      dropHeld(c);
      continue;
    }
    if (isWayBack(target, c.settings.running_version))
      notify(c.observer(),
             [&](UpdateObserver& o) { o.onDowngradeTaken(c.settings.running_version, target.version); });
    c.signal.offers().noteAttempt(&target);
    // A folder build is taken as it comes: held releases and the install
    // window are a one-file copy's.
    const StepOutcome outcome = target.tree != nullptr
                                    ? attemptFolder(c, target)
                                    : takeRelease(c, target, c.settings.probation.count() > 0);
    c.signal.offers().noteAttempt(nullptr);
    c.signal.offers().noteResult(outcome.why);
    // Held, nothing was installed: an install asked meanwhile stands.
    if (outcome.step != Step::kHeld) c.signal.offers().installEnded();
    switch (outcome.step) {
      case Step::kRestarted:
        if (c.settings.probation.count() > 0) reportHealth(c, channel, target.version, kHealthOk);
        return;
      case Step::kRolledBack:
        // Remembered before it is reported: a copy ended as soon as it
        // tells of the rollback still never takes that release again.
        admission.rolledBack(target);
        memory.rolledBack(target);
        notify(c.observer(), [&](UpdateObserver& o) { o.onRollback(target.version, outcome.why); });
        reportHealth(c, channel, target.version, kHealthRolledBack);
        continue;
      case Step::kCancelled:
      case Step::kHeld:
        continue;  // a stop: the next wait ends the cycle; held: installed later
      case Step::kAbandoned:
        if (outcome.why.kind() == ErrorKind::kCancelled) return;
        // Another copy put a build of its own at the file meanwhile: the
        // channel has likely moved on, and the next cycle asks it.
        if (outcome.why.kind() == ErrorKind::kSystem && outcome.why.code() == ESTALE)
          next_fetch = c.clock.steadyNow();
        break;  // the commit failed: not the build's fault, but not at once again
      case Step::kFailed:
        // It moved the download forward: the next cycle takes it up, with
        // no backoff, unless it keeps moving it only a little.
        if (admission.forgives(target, outcome.moved)) continue;
        break;
    }
    const std::chrono::milliseconds wait = admission.failed(
        target, c.clock.steadyNow(), [&c](std::chrono::milliseconds d) { return c.spread(d); },
        std::max(c.download.hold(), std::chrono::seconds(0)));
    notify(c.observer(), [&](UpdateObserver& o) { o.onBackoff(target.version, wait); });
  }
}

}  // namespace quillmarsh
