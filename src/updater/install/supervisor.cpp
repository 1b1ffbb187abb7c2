#include "updater/install/supervisor.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "base/platform.hpp"
#include "quillmarsh/primitives.hpp"
#include "updater/install/exec_release.hpp"
#include "updater/install/restart.hpp"
#include "updater/install/staged_guard.hpp"

namespace quillmarsh {
namespace {

// What the release's health channel has said, read without blocking.
enum class Heard { kNothing, kWatching, kHealthy, kClosed };

Heard hearOne(int fd) {
  char c = 0;
  for (;;) {
    const ssize_t n = ::recv(fd, &c, 1, 0);
    if (n == 1) return c == 'k' ? Heard::kHealthy : c == 'w' ? Heard::kWatching : Heard::kNothing;
    if (n == 0) return Heard::kClosed;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? Heard::kNothing : Heard::kClosed;
  }
}

// hearOne, with each 'w' noted in *watching and read past.
Heard hear(int fd, bool* watching) {
  Heard heard = hearOne(fd);
  for (; heard == Heard::kWatching; heard = hearOne(fd)) *watching = true;
  return heard;
}

// Collects the committed release `pid` once it ends, on a thread of its
// own, so that no ended release stays a zombie of this process's. Without
// a thread to be had, it stays one.
void collectWhenEnded(pid_t pid) {
  try {
    std::thread([pid] {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
  }
}

// The identity of the file at `path`, links not followed; false when
// there is none.
bool identify(const std::string& path, dev_t* dev, ino_t* ino) {
  struct stat st {};
  if (path.empty() || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  *dev = st.st_dev;
  *ino = st.st_ino;
  return true;
}

// Whether the open file `fd` is the file this process runs: where the
// system cannot tell (a portable build), taken to be.
bool runsFrom(int fd) {
  if (platform::isRunningImage(fd)) return true;
  const std::string own = platform::ownProgramFile();
  if (own.empty()) return true;
  struct stat mine {};
  struct stat other {};
  return ::stat(own.c_str(), &mine) == 0 && ::fstat(fd, &other) == 0 && mine.st_dev == other.st_dev &&
         mine.st_ino == other.st_ino;
}

// A release this process started and has not collected: its process id,
// which only this process may free, and, where the system has one, a
// descriptor for the process itself. No signal goes to the id once the
// process is not this one's to collect.
class ReleaseProcess {
 public:
  explicit ReleaseProcess(pid_t pid) : pid_(pid), process_(platform::openProcess(pid)) {}

  enum class State { kRunning, kEnded, kGone };

  // kEnded once it has ended, still uncollected (its id, and its group's,
  // are still this process's); kGone once something else collected it (a
  // program that reaps every child, or ignores SIGCHLD).
  State state() {
    if (gone_) return State::kGone;
    for (;;) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0)
        return info.si_pid == pid_ ? State::kEnded : State::kRunning;
      if (errno == EINTR) continue;
      gone_ = true;  // ECHILD: collected elsewhere
      return State::kGone;
    }
  }

  // Readable once it has ended; -1 where there is no such descriptor.
  int descriptor() const { return process_.get(); }

  // Sends `sig` to its process group (what stayed in it, the release's
  // own daemons among them) and to it: only while it is uncollected, when
  // neither id can be another's.
  void signal(int sig) {
    if (state() == State::kGone) return;
    (void)::kill(-pid_, sig);
    if (!process_.valid() || !platform::signalProcess(process_.get(), sig)) (void)::kill(pid_, sig);
  }

  // Ends it and its group: SIGTERM, up to the grace for it to end, then
  // SIGKILL to whatever is left; then collects it.
  void end(Clock& clock) {
    signal(SIGTERM);
    const auto until = clock.steadyNow() + Probation::kStopGrace;
    while (state() == State::kRunning && clock.steadyNow() < until) {
      const int fd = descriptor();
      clock.waitReadable(&fd, 1, until);
    }
    signal(SIGKILL);
    if (gone_) return;
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    gone_ = true;
  }

 private:
  pid_t pid_;
  UniqueFd process_;
  bool gone_ = false;
};

Error unhealthy(const char* what) { return Error::verification(what, Mismatch::kUnhealthy); }

// This process as a release on probation. Lives as long as the process:
// its watcher may still be reading when main returns.
class ReleaseSide {
 public:
  static ReleaseSide& get() {
    static ReleaseSide& side = *new ReleaseSide;  // NOLINT(cppcoreguidelines-owning-memory): never destroyed
    return side;
  }

  void take() {
    std::call_once(taken_, [this] { takeOnce(); });
  }

  void report() {
    take();
    std::unique_lock<std::mutex> lock(mu_);
    if (reported_ || state_ != State::kOnProbation) return;
    reported_ = true;
    const char ok = 'k';
    if (pipe_) {
      writePipe(fd_.get(), ok);
      fd_.reset();
      state_ = State::kCommitted;
      return;
    }
    if (platform::sendNoSignal(fd_.get(), &ok, 1) != 1) return;  // the watcher hears the end
    // The parent commits in a moment: until it has, nothing of this
    // process's may replace the file it would commit over.
    Clock& clock = systemClock();
    (void)clock.waitFor(lock, cv_, clock.steadyNow() + kCommitWait,
                        [this] { return state_ != State::kOnProbation; });
  }

  bool committed() {
    take();
    std::lock_guard<std::mutex> lock(mu_);
    return state_ == State::kNone || state_ == State::kCommitted;
  }

  bool released() {
    take();
    return released_;
  }

 private:
  enum class State { kNone, kOnProbation, kCommitted, kGone };
  static constexpr std::chrono::seconds kCommitWait{10};

  void takeOnce() {
    const char* value = std::getenv(kHealthVariable);
    if (value == nullptr) return;
    const bool named = std::string_view(value) == std::to_string(kHealthFd);
    const char* staged = std::getenv(kStagedVariable);
    const std::string staged_path = staged != nullptr ? staged : "";
    (void)::unsetenv(kHealthVariable);
    (void)::unsetenv(kStagedVariable);
    struct stat st {};
    if (!named || ::fstat(kHealthFd, &st) != 0) return;
    // A parent of an older protocol gave a pipe and committed before the
    // start; anything else at the descriptor is not ours.
    pipe_ = S_ISFIFO(st.st_mode);
    if (!pipe_ && !S_ISSOCK(st.st_mode)) return;
    (void)::fcntl(kHealthFd, F_SETFD, FD_CLOEXEC);
    released_ = true;
    std::lock_guard<std::mutex> lock(mu_);
    fd_.reset(kHealthFd);
    state_ = State::kOnProbation;
    if (pipe_) return;
    // Started from its staged file, whose name the system would show.
    if (!staged_path.empty()) platform::nameAsArgumentZero();
    noteStaged(staged_path);
    try {
      std::thread([this] { watch(); }).detach();
    } catch (const std::system_error&) {
      // No watcher: the report still goes, and the parent's deadline
      // still holds; the parent's end is the system's to hear (the tie).
      return;
    }
    // The watcher hears the parent's end from now on, and ends this
    // process more thoroughly than the tie would; once committed, this
    // process outlives its parent. The parent is told so.
    platform::untieFromParent();
    const char watching = 'w';
    (void)platform::sendNoSignal(kHealthFd, &watching, 1);
  }

  // Notes the file this release was started from, `path` as its parent
  // named it, and the program's file beside it: only a hidden staged name
  // beside a program, and only the file this process runs.
  void noteStaged(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t mark = name.rfind(".new-");
    if (name.size() < 2 || name[0] != '.' || mark == std::string::npos || mark < 2) return;
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid() || !runsFrom(fd.get()) || !identify(path, &dev_, &ino_)) return;
    staged_path_ = path;
    target_path_ = path.substr(0, slash + 1) + name.substr(1, mark - 1);
  }

  // Whether `path` names the file this release runs (its staged file).
  bool isOwn(const std::string& path) const {
    dev_t dev{};
    ino_t ino{};
    return !staged_path_.empty() && identify(path, &dev, &ino) && dev == dev_ && ino == ino_;
  }

  // Reads the parent's word until its end.
  void watch() {
    char buf[32];
    size_t have = 0;
    for (;;) {
      const ssize_t n = ::recv(kHealthFd, buf + have, sizeof buf - have, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        have += static_cast<size_t>(n);
        const std::string_view said(buf, have);
        const size_t end = said.find('\n');
        if (said[0] == 'c' && end != std::string_view::npos) {
          committed(std::strtol(std::string(said.substr(1, end - 1)).c_str(), nullptr, 10));
          return;
        }
        if (have < sizeof buf) continue;
      }
      parentGone();
      return;
    }
  }

  void committed(long pgid) {
    // Back in the parent's group, where the terminal's interrupt reaches
    // it as it did before probation; refused when that group is gone.
    if (pgid > 0) (void)::setpgid(0, static_cast<pid_t>(pgid));
    {
      std::lock_guard<std::mutex> lock(mu_);
      fd_.reset();
      state_ = State::kCommitted;
    }
    cv_.notify_all();
  }

  void parentGone() {
    // The parent may have made this build the program's file and ended
    // before it could say so: then this build is the program, and goes on.
    const bool is_program = isOwn(target_path_);
    {
      std::lock_guard<std::mutex> lock(mu_);
      fd_.reset();
      state_ = is_program ? State::kCommitted : State::kGone;
    }
    cv_.notify_all();
    if (is_program) return;
    // Nothing will make this build the program's file: the program's path
    // keeps the old build, and this one leaves nothing beside it and ends,
    // with what it started, as it would have with its parent (whose end
    // may be the terminal's interrupt or hang-up, which this build's own
    // group never got). The whole group at once: none of it is committed
    // to anything, and nothing would be left to end what outlived a
    // SIGTERM. Only while it leads a group of its own, never the group it
    // shares with others.
    if (isOwn(staged_path_)) (void)::unlink(staged_path_.c_str());
    if (::getpgrp() == ::getpid()) (void)::kill(0, SIGKILL);
    (void)::kill(::getpid(), SIGKILL);
  }

  // One byte on a pipe whose reader may be gone, with SIGPIPE held back
  // on this thread and any it raised taken before it is let through.
  static void writePipe(int fd, char c) {
    sigset_t pipe_only, old;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    if (::pthread_sigmask(SIG_BLOCK, &pipe_only, &old) != 0) return;
    sigset_t pending;
    sigpending(&pending);
    const bool already = sigismember(&pending, SIGPIPE) == 1;
    const ssize_t n = ::write(fd, &c, 1);
    sigpending(&pending);
    if (n < 0 && errno == EPIPE && !already && sigismember(&pending, SIGPIPE) == 1) {
      int taken = 0;
      (void)::sigwait(&pipe_only, &taken);  // pending: returns at once
    }
    (void)::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

  std::once_flag taken_;
  std::mutex mu_;
  std::condition_variable cv_;
  State state_ = State::kNone;  // guarded by mu_
  UniqueFd fd_;                 // guarded by mu_
  bool pipe_ = false;
  bool released_ = false;  // started on probation; set once, in take
  bool reported_ = false;  // guarded by mu_
  // The staged file this release runs from, its identity, and the
  // program's file it would be committed over; empty when unknown. Set
  // once, in take.
  std::string staged_path_;
  std::string target_path_;
  dev_t dev_{};
  ino_t ino_{};
};

// A release hears its parent from its first moment, and on the thread the
// process started on, whose tie to the parent only that thread can undo
// (see takeOnce): before main, not when the program first starts its
// updater, which may be late, on another thread, or never.
[[maybe_unused]] const bool kTakenAtStart = [] {
  if (std::getenv(kHealthVariable) != nullptr) ReleaseSide::get().take();
  return true;
}();

}  // namespace

Error Probation::prepare(Probation* out, Env& env) {
  Probation p;
  p.env_ = &env;
  if (Error e = env.socketPair(&p.parent_, &p.child_); !e.ok()) return e;
  const int flags = ::fcntl(p.parent_.get(), F_GETFL);
  if (flags < 0 || ::fcntl(p.parent_.get(), F_SETFL, flags | O_NONBLOCK) != 0)
    return Error::fromErrno("fcntl O_NONBLOCK");
  *out = std::move(p);
  return {};
}

ProbationOutcome Probation::run(StagedFile staged, std::string_view argument_zero,
                                std::chrono::milliseconds length, Clock& clock, Wakeup& signal,
                                UpdateObserver* observer) {
  const std::string path = staged.stagedPath();
  // Should this process end before the probation does, the guard ends the
  // release and removes its staged file; without one (it could not be
  // started) the file is swept at the program's next start.
  StagedGuard guard;
  (void)StagedGuard::start(path, &guard);
  return watch(
      path, std::move(guard), [&staged](Error* unflushed) { return staged.commit(unflushed); }, argument_zero,
      length, clock, signal, observer);
}

ProbationOutcome Probation::runInPlace(const std::string& program, const FolderGuard& folder,
                                       const std::function<Error(Error* unflushed)>& commit,
                                       std::string_view argument_zero, std::chrono::milliseconds length,
                                       Clock& clock, Wakeup& signal, UpdateObserver* observer) {
  // Without a guard (none could be started) the former folder is put back
  // at the program's next start.
  StagedGuard guard;
  (void)StagedGuard::startForFolder(folder, &guard);
  return watch(program, std::move(guard), commit, argument_zero, length, clock, signal, observer);
}

ProbationOutcome Probation::watch(const std::string& start, StagedGuard guard,
                                  const std::function<Error(Error* unflushed)>& commit,
                                  std::string_view argument_zero, std::chrono::milliseconds length,
                                  Clock& clock, Wakeup& signal, UpdateObserver* observer) {
  pid_t pid = -1;
  const Error started = restartWatched(argument_zero, start, observer, child_.get(), &pid, clock, *env_);
  child_.reset();  // the release's is the only other end: its end of stream means it is gone
  if (!started.ok()) return {ProbationEnd::kRolledBack, started};
  guard.watch(pid);
  ReleaseProcess release(pid);
  const auto deadline = clock.steadyNow() + length;
  bool watching = false;
  for (;;) {
    if (signal.stopRequested()) {
      release.end(clock);
      return {ProbationEnd::kAbandoned, Error::cancelled("probation")};
    }
    Heard heard = hear(parent_.get(), &watching);
    Error verdict;
    if (heard == Heard::kHealthy) break;
    if (heard == Heard::kClosed) {
      verdict = release.state() == ReleaseProcess::State::kRunning
                    ? unhealthy("the new build closed its health descriptor before its health point")
                    : unhealthy("the new build ended before its health point");
    } else if (release.state() != ReleaseProcess::State::kRunning) {
      // What it said before it ended still counts.
      if (hear(parent_.get(), &watching) == Heard::kHealthy) break;
      verdict = unhealthy("the new build ended before its health point");
    } else if (clock.steadyNow() >= deadline) {
      verdict = unhealthy("the new build missed its health point");
    }
    if (!verdict.ok()) {
      release.end(clock);
      return {ProbationEnd::kRolledBack, verdict};
    }
    const int fds[2] = {parent_.get(), release.descriptor()};
    clock.waitReadable(fds, 2, deadline);
  }
  Error unflushed;
  if (Error e = commit(&unflushed); !e.ok()) {
    release.end(clock);
    return {ProbationEnd::kAbandoned, e};
  }
  // Committed, the release outlives this process: nothing may end it now.
  guard.dismiss();
  std::string word(1, 'c');
  word += std::to_string(::getpgrp());
  word += '\n';
  (void)platform::sendNoSignal(parent_.get(), word.data(), word.size());
  parent_.reset();
  if (release.state() != ReleaseProcess::State::kGone) collectWhenEnded(pid);
  return {ProbationEnd::kCommitted, std::move(unflushed), watching};
}

void takeHealthChannel() { ReleaseSide::get().take(); }

bool releaseCommitted() { return ReleaseSide::get().committed() && !execProbationPending(); }

bool startedOnProbation() { return ReleaseSide::get().released(); }

void endSupersededRelease() { (void)::kill(::getpid(), SIGTERM); }

void confirmHealthy() {
  if (confirmExecProbation()) return;  // a release by exec commits itself
  ReleaseSide::get().report();
}

}  // namespace quillmarsh
