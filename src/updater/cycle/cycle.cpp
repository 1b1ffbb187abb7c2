#include "updater/cycle/cycle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <exception>
#include <random>
#include <string_view>
#include <utility>

#include "base/fd.hpp"
#include "base/mapped_file.hpp"
#include "base/notify.hpp"
#include "base/platform.hpp"
#include "updater/cycle/cycle_steps.hpp"
#include "updater/cycle/probation_exec.hpp"
#include "updater/install/restart.hpp"
#include "updater/install/restart_exec.hpp"
#include "updater/install/supervisor.hpp"
#include "updater/transfer/download.hpp"
#include "updater/transfer/patch.hpp"
#include "updater/trust/rollout.hpp"
#include "updater/trust/sha256.hpp"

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

bool cancelled(const Error& e) { return e.kind() == ErrorKind::kCancelled; }

// The least time between two progress reports.
constexpr std::chrono::milliseconds kProgressGap{100};

// Reports onProgress for one fetch of `total` bytes of `version`: at most
// once each kProgressGap by the cycle's clock, and at the end.
class ProgressReport {
 public:
  ProgressReport(CycleContext& c, std::string_view version, std::uint64_t total)
      : c_(c), version_(version), total_(total) {}

  ProgressFn hook() {
    return [this](std::uint64_t bytes) {
      const auto now = c_.clock.steadyNow();
      if (reported_ && now < next_) return;
      report(bytes);
      next_ = now + kProgressGap;
    };
  }

  // The fetch is complete: bytes == total, unless that was reported last.
  void finished() {
    if (last_ != total_ || !reported_) report(total_);
  }

 private:
  void report(std::uint64_t bytes) {
    reported_ = true;
    last_ = bytes;
    notify(c_.observer(), [&](UpdateObserver& o) { o.onProgress(version_, bytes, total_); });
  }

  CycleContext& c_;
  std::string_view version_;
  std::uint64_t total_;
  bool reported_ = false;
  std::uint64_t last_ = 0;
  Clock::SteadyTime next_{};
};

// What every download of `target` in this cycle takes: the stop, the
// staged file to seal (null: none) or where a failed flush after the
// rename goes, `progress` and the program's headers, and a resume reported
// with onResumed. `progress`, `unflushed` and `c` are borrowed.
DownloadOptions optionsFor(CycleContext& c, const Release& target, StagedFile* sealed, Error* unflushed,
                           ProgressReport& progress) {
  DownloadOptions options;
  options.cancel = &c.signal.stopFlag();
  options.sealed = sealed;
  options.unflushed = unflushed;
  options.progress = progress.hook();
  options.headers = &c.headers;
  options.resumed = [&c, version = target.version](std::uint64_t from_byte) {
    notify(c.observer(), [&](UpdateObserver& o) { o.onResumed(version, from_byte); });
  };
  return options;
}

// Puts `target` beside (sealed set) or over the program's file through the
// patch from the file's own bytes, when it lists one, from its address or
// its mirrors. Empty once that succeeded. kNotFound when there is none to
// try, or when it failed (reported with onPatchFallback) and the whole
// build is to be fetched instead; kCancelled when stop ended it.
// `unflushed` as fetchBuild has it.
Error putPatched(CycleContext& c, const Release& target, StagedFile* sealed, Error* unflushed) {
  const auto none = [] { return Error::notFound("patch", "none from this build"); };
  const auto usable = [&](const Patch& p) { return patchUsable(p, target.size); };
  // The own build is hashed only where a patch could be taken.
  if (std::none_of(target.patches.begin(), target.patches.end(), usable)) return none();
  const std::string& own = c.ownDigest();
  const auto patch = std::find_if(target.patches.begin(), target.patches.end(), [&](const Patch& p) {
    return !own.empty() && sameHexDigest(p.from, own) && usable(p);
  });
  if (patch == target.patches.end()) return none();
  const TargetBuild build{target.sha256, target.size};
  // The base must hold still while it is decoded against: a patch broken
  // off is taken up against the same bytes, held since.
  Error e;
  if (!c.partial_patch.fits(*patch, build)) {
    c.partial_patch = PartialPatch{};
    c.patch_base = MappedFile{};
    e = MappedFile::openUnchanging(c.program.path, &c.patch_base);
  }
  const std::uint64_t kept = c.partial_patch.bytes();
  if (e.ok()) {
    ProgressReport progress(c, target.version, patch->size);
    DownloadOptions options = optionsFor(c, target, sealed, unflushed, progress);
    options.partial_patch = &c.partial_patch;
    e = eachAddress(mirrorOrder(patch->url, patch->mirrors, c.identity()), c.failover(),
                    [&](const std::string& address, std::chrono::seconds* hold) {
                      return downloadPatched(address, *patch, c.patch_base.data(), c.patch_base.size(),
                                             c.program.path, build, c.settings.limits, options, hold);
                    });
    if (e.ok()) {
      progress.finished();
      notify(c.observer(), [&](UpdateObserver& o) { o.onPatchApplied(target.version, patch->size); });
    }
    if (c.partial_patch.bytes() == 0) c.patch_base = MappedFile{};
    // A patch that broke off having come further is taken up by the next
    // attempt rather than given up for the whole build.
    if (e.ok() || cancelled(e) || c.partial_patch.bytes() > kept) return e;
  }
  notify(c.observer(), [&](UpdateObserver& o) { o.onPatchFallback(target.version, e); });
  return none();
}

// The download of `target`, patched where a patch fits, else whole, from
// its address or its mirrors: over the program's file (a flush of its
// folder that failed after the rename into *unflushed, as
// DownloadOptions::unflushed has it), or sealed beside it.
Error fetchBuild(CycleContext& c, const Release& target, StagedFile* sealed, Error* unflushed) {
  c.hold = std::chrono::seconds(-1);
  if (Error e = putPatched(c, target, sealed, unflushed); e.kind() != ErrorKind::kNotFound) return e;
  ProgressReport progress(c, target.version, target.size);
  DownloadOptions options = optionsFor(c, target, sealed, unflushed, progress);
  options.partial = &c.partial;
  Error e = eachAddress(
      mirrorOrder(target.url, target.mirrors, c.identity()), c.failover(),
      [&](const std::string& address, std::chrono::seconds* hold) {
        return downloadBuild(address, c.program.path, TargetBuild{target.sha256, target.size},
                             c.settings.limits, options, hold);
      },
      &c.hold);
  if (e.ok()) progress.finished();
  return e;
}

// The bytes of `target`, of its build or of a patch to it, kept from an
// earlier attempt.
std::uint64_t stagedOf(const CycleContext& c, const Release& target) {
  const TargetBuild build{target.sha256, target.size};
  const std::uint64_t whole = c.partial.fits(build) ? c.partial.bytes : 0;
  const bool patch = std::any_of(target.patches.begin(), target.patches.end(),
                                 [&](const Patch& p) { return c.partial_patch.fits(p, build); });
  return whole + (patch ? c.partial_patch.bytes() : 0);
}

// `staged_before`: what stagedOf said before the attempt.
StepOutcome failedWith(CycleContext& c, const Release& target, Error e, std::uint64_t staged_before) {
  notify(c.observer(), [&](UpdateObserver& o) { o.onAttemptFailed(e); });
  const Step step = cancelled(e) ? Step::kCancelled : Step::kFailed;
  const std::uint64_t staged = stagedOf(c, target);
  return {step, std::move(e), staged > staged_before ? staged - staged_before : 0};
}

}  // namespace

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

const std::string& CycleContext::ownDigest() {
  const UniqueFd fd(::open(program.path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
    own_key_ = {};
    own_sha256_.clear();
    return own_sha256_;
  }
  const FileKey key{st.st_dev, st.st_ino, st.st_size, st.st_mtime, st.st_ctime};
  if (key.dev == own_key_.dev && key.ino == own_key_.ino && key.size == own_key_.size &&
      key.mtime == own_key_.mtime && key.ctime == own_key_.ctime)
    return own_sha256_;
  own_key_ = key;
  own_sha256_.clear();
  Sha256 hash;
  if (!Sha256::begin(&hash).ok()) return own_sha256_;
  char buf[64 * 1024];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd.get(), buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return own_sha256_;
    if (n == 0) break;
    if (!hash.update(buf, static_cast<size_t>(n)).ok()) return own_sha256_;
    at += n;
  }
  own_sha256_ = hash.finishHex();
  return own_sha256_;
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
  if (c.settings.install == Install::kAtOnce) return true;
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
  const std::uint64_t staged = stagedOf(c, target);
  Error unflushed;
  if (e.ok()) e = fetchBuild(c, target, nullptr, &unflushed);
  if (!e.ok()) return failedWith(c, target, std::move(e), staged);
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
  const std::uint64_t kept = stagedOf(c, target);
  if (e.ok()) e = fetchBuild(c, target, &staged, nullptr);
  if (!e.ok()) return failedWith(c, target, std::move(e), kept);
  ProbationOutcome o{ProbationEnd::kAbandoned, {}};
  // By exec, this returns only when the exec failed.
  const bool by_exec = chooseRestart(c.settings.restart, restartEnvironment()) == Restart::kExec &&
                       probationByExec(c, target, staged, &o);
  if (!by_exec)
    o = probation.run(std::move(staged), c.argument_zero, c.settings.probation, c.clock, c.signal,
                      c.observer());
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
      notify(c.observer(), [&](UpdateObserver& obs) { obs.onRollback(target.version, o.why); });
      return {Step::kRolledBack, std::move(o.why)};
    case ProbationEnd::kAbandoned:
      break;
  }
  notify(c.observer(), [&](UpdateObserver& obs) { obs.onProbationAbandoned(target.version, o.why); });
  return {Step::kAbandoned, std::move(o.why)};
}

void runCycle(const UpdateSettings& settings, const std::string& argument_zero, const ProgramFile& program,
              Clock& clock, CycleSignal& signal, const std::function<double()>& spread, Env& env) {
  std::function<double()> factor = spread;
  if (!factor) {
    factor = [random = std::mt19937_64(spreadSeed())]() mutable {
      return std::uniform_real_distribution<double>(0.9, 1.1)(random);
    };
  }
  CycleContext context{settings, argument_zero, program, clock, signal, std::move(factor), env};
  // What ended processes staged beside the file, and nobody holds.
  if (program.found.ok()) sweepStaged(program.path);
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
