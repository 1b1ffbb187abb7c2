#include "updater/supervisor.hpp"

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
#include "updater/restart.hpp"

namespace quillmarsh {
namespace {

// What the release's health channel has said, read without blocking.
enum class Heard { kNothing, kHealthy, kClosed };

Heard hear(int fd) {
  char c = 0;
  for (;;) {
    const ssize_t n = ::recv(fd, &c, 1, 0);
    if (n == 1) return c == 'k' ? Heard::kHealthy : Heard::kNothing;
    if (n == 0) return Heard::kClosed;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? Heard::kNothing : Heard::kClosed;
  }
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
    cv_.wait_for(lock, kCommitWait, [this] { return state_ != State::kOnProbation; });
  }

  bool committed() {
    take();
    std::lock_guard<std::mutex> lock(mu_);
    return state_ == State::kNone || state_ == State::kCommitted;
  }

 private:
  enum class State { kNone, kOnProbation, kCommitted, kGone };
  static constexpr std::chrono::seconds kCommitWait{10};

  void takeOnce() {
    const char* value = std::getenv(kHealthVariable);
    if (value == nullptr) return;
    const bool named = std::string_view(value) == std::to_string(kHealthFd);
    (void)::unsetenv(kHealthVariable);
    struct stat st {};
    if (!named || ::fstat(kHealthFd, &st) != 0) return;
    // A parent of an older protocol gave a pipe and committed before the
    // start; anything else at the descriptor is not ours.
    pipe_ = S_ISFIFO(st.st_mode);
    if (!pipe_ && !S_ISSOCK(st.st_mode)) return;
    (void)::fcntl(kHealthFd, F_SETFD, FD_CLOEXEC);
    std::lock_guard<std::mutex> lock(mu_);
    fd_.reset(kHealthFd);
    state_ = State::kOnProbation;
    if (pipe_) return;
    try {
      std::thread([this] { watch(); }).detach();
    } catch (const std::system_error&) {
      // No watcher: the report still goes, and the parent's deadline
      // still holds; only a parent's end goes unheard.
    }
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
    {
      std::lock_guard<std::mutex> lock(mu_);
      fd_.reset();
      state_ = State::kGone;
    }
    cv_.notify_all();
    // Nothing will make this build the program's file: it goes on as it
    // is, and leaves that file alone. In a terminal, though, it may be the
    // interrupt that ended the parent, which this build's own group never
    // got, and it would be left out of the terminal's reach: there it ends,
    // with what it started, as it would have with its parent. Only while it
    // leads a group of its own, never the group it shares with others.
    const bool terminal = ::isatty(STDOUT_FILENO) == 1 || ::isatty(STDERR_FILENO) == 1;
    if (terminal && ::getpgrp() == ::getpid()) (void)::kill(0, SIGTERM);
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
  bool reported_ = false;  // guarded by mu_
};

}  // namespace

Error Probation::prepare(Probation* out) {
  Probation p;
  if (Error e = platform::socketPair(&p.parent_, &p.child_); !e.ok()) return e;
  const int flags = ::fcntl(p.parent_.get(), F_GETFL);
  if (flags < 0 || ::fcntl(p.parent_.get(), F_SETFL, flags | O_NONBLOCK) != 0)
    return Error::fromErrno("fcntl O_NONBLOCK");
  *out = std::move(p);
  return {};
}

ProbationOutcome Probation::run(StagedFile staged, std::string_view argument_zero,
                                std::chrono::milliseconds length, Clock& clock, CycleSignal& signal,
                                UpdateObserver* observer) {
  pid_t pid = -1;
  const Error started = restartWatched(argument_zero, staged.stagedPath(), observer, child_.get(), &pid);
  child_.reset();  // the release's is the only other end: its end of stream means it is gone
  if (!started.ok()) return {ProbationEnd::kRolledBack, started};
  ReleaseProcess release(pid);
  const auto deadline = clock.steadyNow() + length;
  for (;;) {
    if (signal.stopRequested()) {
      release.end(clock);
      return {ProbationEnd::kAbandoned, Error::cancelled("probation")};
    }
    Heard heard = hear(parent_.get());
    Error verdict;
    if (heard == Heard::kHealthy) break;
    if (heard == Heard::kClosed) {
      verdict = release.state() == ReleaseProcess::State::kRunning
                    ? unhealthy("the new build closed its health descriptor before its health point")
                    : unhealthy("the new build ended before its health point");
    } else if (release.state() != ReleaseProcess::State::kRunning) {
      // What it said before it ended still counts.
      if (hear(parent_.get()) == Heard::kHealthy) break;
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
  if (Error e = staged.commit(&unflushed); !e.ok()) {
    release.end(clock);
    return {ProbationEnd::kAbandoned, e};
  }
  std::string word(1, 'c');
  word += std::to_string(::getpgrp());
  word += '\n';
  (void)platform::sendNoSignal(parent_.get(), word.data(), word.size());
  parent_.reset();
  return {ProbationEnd::kCommitted, std::move(unflushed)};
}

void takeHealthChannel() { ReleaseSide::get().take(); }

bool releaseCommitted() { return ReleaseSide::get().committed(); }

void confirmHealthy() { ReleaseSide::get().report(); }

}  // namespace quillmarsh
