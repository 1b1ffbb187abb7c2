#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <functional>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/fd.hpp"
#include "base/mapped_file.hpp"
#include "quillmarsh/updater.hpp"
#include "updater/channel_access.hpp"
#include "updater/clock.hpp"
#include "updater/cycle.hpp"
#include "updater/download.hpp"
#include "updater/notify.hpp"
#include "updater/patch.hpp"
#include "updater/replace.hpp"
#include "updater/restart.hpp"
#include "updater/rollout.hpp"
#include "updater/sha256.hpp"

namespace quillmarsh {
namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

bool versionsDiffer(std::string_view running, std::string_view target) { return running != target; }

Error findProgram(std::string_view argument_zero, const char* search_path, std::string* out) {
  if (argument_zero.empty()) return Error::posix("find program", ENOENT);
  if (argument_zero.find('/') != std::string_view::npos) {
    if (out != nullptr) *out = std::string(argument_zero);
    return {};
  }
  std::string dirs = search_path != nullptr ? search_path : "/bin:/usr/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + std::string(argument_zero);
    if (isExecutableFile(candidate)) {
      if (out != nullptr) *out = std::move(candidate);
      return {};
    }
    start = end + 1;
  }
  return Error::posix("find " + std::string(argument_zero) + " on the search path", ENOENT);
}

namespace {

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

// A channel's failed attempts at one build wait this long before the next
// at the same build, doubling with each failure up to the cap, each wait
// spread by ±10%: a release whose bytes never match costs its host a few
// fetches an hour per copy, not one per cycle. Another build is tried at
// once.
constexpr std::chrono::milliseconds kFirstBackoff = std::chrono::seconds(5);
constexpr std::chrono::milliseconds kMostBackoff = std::chrono::hours(1);

// The wait after the `failures`-th failure in a row (from 1), before its
// spread.
std::chrono::milliseconds backoffAfter(int failures) {
  std::chrono::milliseconds wait = kFirstBackoff;
  for (int i = 1; i < failures && wait < kMostBackoff; ++i) wait *= 2;
  return std::min(wait, kMostBackoff);
}

// A child on probation that is stopped gets this long to end on SIGTERM
// before it is killed.
constexpr auto kStopGrace = std::chrono::seconds(2);
// How often a probation looks at its child, between reports on its pipe.
constexpr int kProbationPollMillis = 100;

// Puts the bytes that `own` (this build's file, kept open across its
// replacement) holds back over `program`, the durable way: staged beside
// it, flushed, renamed over it, the directory flushed; mode and owner as
// the file there has them.
Error putBack(int own, const std::string& program) {
  StagedFile file;
  if (Error e = StagedFile::create(program, &file); !e.ok()) return e;
  char buf[64 * 1024];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(own, buf, sizeof buf, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno("read this build's own bytes");
    }
    if (n == 0) break;
    if (Error e = file.append(buf, static_cast<size_t>(n)); !e.ok()) return e;
    at += n;
  }
  return file.commit();
}

// Ends the child `pid`, this process's own and not yet collected: SIGTERM,
// then SIGKILL after the grace; collects it.
void stopChild(pid_t pid) {
  (void)::kill(pid, SIGTERM);
  const auto until = std::chrono::steady_clock::now() + kStopGrace;
  while (std::chrono::steady_clock::now() < until) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  (void)::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// What one run of the cycle works with.
struct Cycle {
  const UpdateSettings& settings;
  const std::string& argument_zero;
  Clock& clock;
  CycleSignal& signal;
  // The factor each channel period and backoff is spread by.
  std::function<double()> factor;
  // What ownDigest learnt, once per cycle (the cycle ends with a restart).
  std::string own_sha256 = {};
  bool own_hashed = false;

  UpdateObserver* observer() const { return settings.observer.get(); }

  // `d` spread at random by up to ±10%, so that copies started together
  // do not fetch, nor retry, together.
  std::chrono::milliseconds spread(std::chrono::milliseconds d) const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::duration<double, std::milli>(d) * std::clamp(factor(), 0.9, 1.1));
  }

  // Waits one period from now. False once a stop ends it; *asked tells
  // whether a check-now did.
  bool wait(bool* asked) {
    clock.waitUntil(clock.steadyNow() + settings.period, signal);
    if (signal.stopRequested()) return false;
    *asked = signal.takeCheckNow();
    return true;
  }

  // One attempt: `target` over the file that argument zero runs, then the
  // restart. True once the download succeeded, whether or not the start
  // did; *failure (may be null) is why it did not.
  bool attempt(const Release& target, Error* failure = nullptr) {
    // Replace the very file a restart would run, so the new process is the
    // new build even when argument zero was found on the search path.
    std::string program;
    const Error found = findProgram(argument_zero, std::getenv("PATH"), &program);
    if (!putInPlace(target, program, found, failure)) return false;
    (void)restart(argument_zero, program, observer());
    return true;
  }

  // Reports onUpdateBegun, then downloads `target` over `program`, which
  // the caller found (`found`: how that went). False when either failed,
  // reported with onAttemptFailed and in *failure (may be null).
  bool putInPlace(const Release& target, const std::string& program, Error found, Error* failure) {
    notify(observer(), [&](UpdateObserver& o) { o.onUpdateBegun(target.version); });
    Error err = std::move(found);
    if (err.ok() && !putPatched(target, program, &err) && err.ok())
      err = downloadBuild(target.url, program, TargetBuild{target.sha256, target.size}, settings.limits,
                          &signal.stopFlag());
    if (err.ok()) return true;
    notify(observer(), [&](UpdateObserver& o) { o.onAttemptFailed(err); });
    if (failure != nullptr) *failure = err;
    return false;
  }

  // Puts `target` over `program` through the patch from the bytes there,
  // when it lists one. True once that succeeded. False when there is none
  // to try, or when it failed (reported with onPatchFallback) and the
  // whole build is to be fetched instead; or when stop ended it, with
  // *err set to kCancelled.
  bool putPatched(const Release& target, const std::string& program, Error* err) {
    if (target.patches.empty() || !patchesSupported()) return false;
    MappedFile old;
    Error e = MappedFile::open(program, &old);
    if (e.ok()) {
      const std::string& own = ownDigest(old);
      const auto patch = std::find_if(target.patches.begin(), target.patches.end(),
                                      [&](const Patch& p) { return sameHexDigest(p.from, own); });
      if (patch == target.patches.end()) return false;
      e = downloadPatched(*patch, old.data(), old.size(), program, TargetBuild{target.sha256, target.size},
                          settings.limits, &signal.stopFlag());
      if (e.ok()) return true;
      if (e.kind() == ErrorKind::kCancelled) {
        *err = e;
        return false;
      }
    }
    notify(observer(), [&](UpdateObserver& o) { o.onPatchFallback(target.version, e); });
    return false;
  }

  // The SHA-256 of the file an update replaces, lowercase, from its bytes
  // the first time it is asked for; empty when it could not be had.
  const std::string& ownDigest(const MappedFile& bytes) {
    if (!own_hashed) {
      own_hashed = true;
      Sha256 hash;
      if (Sha256::begin(&hash).ok() && hash.update(bytes.data(), bytes.size()).ok())
        own_sha256 = hash.finishHex();
    }
    return own_sha256;
  }

  // The health point of a build started on probation: its first cycle,
  // unless the program confirms it itself.
  void firstCycleHealth() const {
    if (settings.health_point == UpdateSettings::HealthPoint::kFirstCycle) confirmHealthy();
  }

  // The cycle with the target fixed in the settings.
  void followPinned() {
    for (;;) {
      bool asked = false;
      if (!wait(&asked)) return;
      notify(observer(), [&](UpdateObserver& o) { o.onCheck(settings.running_version); });
      if (!versionsDiffer(settings.running_version, settings.target.version)) continue;
      if (attempt(settings.target)) return;
    }
  }

  // Watches the child `pid` on probation until it reports on `health` (the
  // read end of its pipe), ends, or the probation's time is up. Empty once
  // it reported; kUnhealthy otherwise, with *reaped telling whether the
  // child was collected meanwhile; kCancelled when stop came first.
  Error watch(int health, pid_t pid, bool* reaped) {
    *reaped = false;
    const auto deadline = clock.steadyNow() + settings.probation;
    for (;;) {
      if (signal.stopRequested()) return Error::cancelled("probation");
      pollfd p{health, POLLIN, 0};
      const int rc = ::poll(&p, 1, kProbationPollMillis);
      if (rc > 0) {
        char c = 0;
        const ssize_t n = ::read(health, &c, 1);
        if (n == 1) return {};
        if (n == 0)
          return Error::verification("the new build ended before its health point", Mismatch::kUnhealthy);
      }
      if (!*reaped && ::waitpid(pid, nullptr, WNOHANG) == pid) {
        *reaped = true;
        // What it wrote before it ended still counts.
        char c = 0;
        pollfd last{health, POLLIN, 0};
        if (::poll(&last, 1, 0) > 0 && ::read(health, &c, 1) == 1) return {};
        return Error::verification("the new build ended before its health point", Mismatch::kUnhealthy);
      }
      if (clock.steadyNow() >= deadline)
        return Error::verification("the new build missed its health point", Mismatch::kUnhealthy);
    }
  }

  // One attempt on probation: the old bytes kept open, the target put in
  // place and started with a pipe to report its health on, then watched.
  // True once it is healthy (the cycle ends); false after a failed download
  // (*failure says why) or a rollback (*rolled_back).
  bool attemptOnProbation(const Release& target, Error* failure, bool* rolled_back) {
    *rolled_back = false;
    std::string program;
    const Error found = findProgram(argument_zero, std::getenv("PATH"), &program);
    // This build's own bytes, kept by the open file past the rename.
    UniqueFd own(found.ok() ? ::open(program.c_str(), O_RDONLY | O_CLOEXEC) : -1);
    if (!own.valid()) return attempt(target, failure);  // nothing to put back: as without probation
    if (!putInPlace(target, program, found, failure)) return false;
    int fds[2];
    pid_t pid = -1;
    Error why;
    bool reaped = true;
    if (::pipe(fds) != 0) {
      why = Error::fromErrno("a pipe for the new build's health");
    } else {
      UniqueFd health(fds[0]), child_end(fds[1]);
      (void)::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
      (void)::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
      why = restartWatched(argument_zero, program, observer(), child_end.get(), &pid);
      child_end.reset();  // the child's copy is the only one left: EOF means it is gone
      if (why.ok()) {
        why = watch(health.get(), pid, &reaped);
        if (why.ok()) {
          notify(observer(), [&](UpdateObserver& o) { o.onProbationPassed(target.version); });
          return true;
        }
        // Stopped while on probation: the new build stays, whole, and runs.
        if (why.kind() == ErrorKind::kCancelled) return true;
      }
    }
    if (!reaped) stopChild(pid);
    if (Error e = putBack(own.get(), program); !e.ok()) why = e;
    notify(observer(), [&](UpdateObserver& o) { o.onRollback(target.version, why); });
    *rolled_back = true;
    return false;
  }

  // The cycle with the target from the channel's manifest in force.
  void followChannel() {
    Channel channel(settings.channel, settings.running_version, settings.limits);
    ChannelAccess::bind(&channel, &clock, &signal.stopFlag());
    auto next_fetch = clock.steadyNow();  // the first cycle fetches
    // The build that failed last, how often in a row, and when it may be
    // tried again.
    std::string failed_sha256;
    int failures = 0;
    Clock::SteadyTime retry_at{};
    // Which share of a staged rollout this copy is in: its identity, made
    // once, from the file it would replace.
    std::string identity;
    // The builds rolled back, by sha256: never fetched again.
    std::vector<std::string> rolled_back;
    for (;;) {
      bool asked = false;
      if (!wait(&asked)) return;
      notify(observer(), [&](UpdateObserver& o) { o.onCheck(settings.running_version); });
      firstCycleHealth();
      if (asked || clock.steadyNow() >= next_fetch) {
        const Error err = channel.refresh(nullptr);
        notify(observer(), [&](UpdateObserver& o) { o.onManifestChecked(err); });
        if (signal.stopRequested()) return;
        next_fetch = clock.steadyNow() + spread(settings.channel.period);
      }
      Release target;
      if (!channel.current(&target) || compareSemVer(target.version, settings.running_version) <= 0) continue;
      if (channel.rolloutPercent() < 100) {
        if (identity.empty()) {
          std::string program;
          identity = installIdentity(
              findProgram(argument_zero, std::getenv("PATH"), &program).ok() ? program : argument_zero);
        }
        if (!inRollout(identity, target.version, channel.rolloutPercent())) continue;
      }
      if (std::find(rolled_back.begin(), rolled_back.end(), target.sha256) != rolled_back.end()) continue;
      const bool same = target.sha256 == failed_sha256;
      if (same && clock.steadyNow() < retry_at) continue;
      Error why;
      if (settings.probation.count() > 0) {
        bool rolled = false;
        if (attemptOnProbation(target, &why, &rolled)) return;
        if (rolled) {
          rolled_back.push_back(target.sha256);
          continue;
        }
      } else if (attempt(target, &why)) {
        return;
      }
      if (why.kind() == ErrorKind::kCancelled) continue;  // stopped: the next wait ends the cycle
      failures = same ? failures + 1 : 1;
      failed_sha256 = target.sha256;
      const std::chrono::milliseconds wait = spread(backoffAfter(failures));
      retry_at = clock.steadyNow() + wait;
      notify(observer(), [&](UpdateObserver& o) { o.onBackoff(target.version, wait); });
    }
  }
};

}  // namespace

void runCycle(const UpdateSettings& settings, const std::string& argument_zero, Clock& clock,
              CycleSignal& signal, const std::function<double()>& spread) {
  std::function<double()> factor = spread;
  if (!factor) {
    factor = [random = std::mt19937_64(spreadSeed())]() mutable {
      return std::uniform_real_distribution<double>(0.9, 1.1)(random);
    };
  }
  Cycle cycle{settings, argument_zero, clock, signal, std::move(factor)};
  if (settings.channel.url.empty()) {
    cycle.followPinned();
  } else {
    cycle.followChannel();
  }
}

Error checkSettings(const UpdateSettings& settings) {
  const bool pinned = !settings.target.version.empty();
  const bool channel = !settings.channel.url.empty();
  if (pinned == channel)
    return Error::refused(pinned ? "settings with both a target and a channel"
                                 : "settings with neither a target nor a channel");
  if (channel && settings.channel.keys_pem.empty()) return Error::refused("a channel without keys");
  const Release& t = settings.target;
  if (pinned && versionsDiffer(settings.running_version, t.version) &&
      (t.url.empty() || t.sha256.size() != 64 || t.size == 0))
    return Error::refused("a target " + t.version + " without its url, sha256 and size");
  return {};
}

void updateTest(const UpdateSettings& settings, const std::string& argument_zero) {
  CycleSignal nobody;  // nothing stops or hurries the blocking form
  runCycle(settings, argument_zero, systemClock(), nobody);
}

struct Updater::State {
  UpdateSettings settings;
  std::string argument_zero;
  CycleSignal signal;
  std::mutex mu;  // start, and the join of stop
  bool started = false;
  std::thread thread;
  std::atomic<std::thread::id> cycle_thread{};
};

Updater::Updater(UpdateSettings settings, std::string argument_zero) : state_(std::make_unique<State>()) {
  state_->settings = std::move(settings);
  state_->argument_zero = std::move(argument_zero);
}

Updater::~Updater() { stop(); }

Error Updater::start() {
  std::lock_guard<std::mutex> lock(state_->mu);
  if (state_->started || state_->signal.stopRequested()) return {};
  if (Error e = checkSettings(state_->settings); !e.ok()) return e;
  State* s = state_.get();
  try {
    s->thread = std::thread([s] {
      s->cycle_thread.store(std::this_thread::get_id());
      runCycle(s->settings, s->argument_zero, systemClock(), s->signal);
    });
  } catch (const std::system_error& e) {
    return Error::posix("start the update thread", e.code().value());
  }
  s->started = true;
  return {};
}

void Updater::stop() {
  state_->signal.requestStop();
  // From the observer, on the cycle's own thread: it ends when that
  // returns, and whoever owns the object joins it.
  if (state_->cycle_thread.load() == std::this_thread::get_id()) return;
  std::lock_guard<std::mutex> lock(state_->mu);
  if (state_->thread.joinable()) state_->thread.join();
}

void Updater::checkNow() { state_->signal.requestCheckNow(); }

}  // namespace quillmarsh
