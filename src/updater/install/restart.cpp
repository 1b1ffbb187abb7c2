#include "updater/install/restart.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/notify.hpp"
#include "base/platform.hpp"
#include "quillmarsh/primitives.hpp"
#include "updater/install/handover.hpp"

extern char** environ;  // NOLINT(readability-redundant-declaration): not in every system's headers

namespace quillmarsh {
namespace {

// posix_spawn's file actions and attributes, destroyed in reverse order of
// their initialisation on every way out.
class SpawnSetup {
 public:
  SpawnSetup() {
    rc_ = ::posix_spawn_file_actions_init(&actions_);
    actions_ok_ = rc_ == 0;
    if (actions_ok_) rc_ = ::posix_spawnattr_init(&attr_);
    attr_ok_ = actions_ok_ && rc_ == 0;
  }
  ~SpawnSetup() {
    if (attr_ok_) ::posix_spawnattr_destroy(&attr_);
    if (actions_ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Empty once both are set up; otherwise the errno value the set-up gave.
  Error error() const { return attr_ok_ ? Error() : Error::posix("posix_spawn set-up", rc_); }
  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attr() { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
  int rc_ = 0;
  bool actions_ok_ = false;
  bool attr_ok_ = false;
};

// This process's environment, less a health descriptor and a staged file
// it was given itself, and with `health_fd`'s and `program`'s when a
// health descriptor is given: so that no process reports to a parent that
// is not its own, nor removes a file that is not its own.
std::vector<std::string> childEnvironment(int health_fd, const std::string& program) {
  std::vector<std::string> env;
  const std::string name = std::string(kHealthVariable) + "=";
  const std::string staged = std::string(kStagedVariable) + "=";
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view v(*e);
    if (v.substr(0, name.size()) != name && v.substr(0, staged.size()) != staged) env.emplace_back(*e);
  }
  if (health_fd >= 0) {
    env.push_back(name + std::to_string(kHealthFd));
    env.push_back(staged + program);
  }
  return env;
}

// Starts a release tied to this process (platform::startTiedToParent) from
// a thread of its own, which the tie follows and which lives as long as the
// release: the thread that asked may end (a cycle that is done) without
// taking the release with it. The thread never collects the release; its
// owner does. Returns startTiedToParent's errno value; ENOSYS where there
// is no tie, or no thread to be had.
int startTied(Env& env, const std::string& program, char* const argv[], char* const envp[], int health_fd,
              pid_t* pid) {
  if (!platform::canTieToParent()) return ENOSYS;
  struct Start {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    int rc = 0;
    pid_t pid = -1;
  };
  auto start = std::make_shared<Start>();
  try {
    // argv and envp are borrowed until `done`: this call waits for it.
    std::thread([start, &env, &program, argv, envp, health_fd, given_stdin = platform::releaseStdin()] {
      // The caller's standard input for the release, on this thread too.
      const platform::ReleaseStdinScope in(given_stdin);
      pid_t child = -1;
      const int rc = env.startTied(program.c_str(), argv, envp, health_fd, &child);
      {
        std::lock_guard<std::mutex> lock(start->mu);
        start->rc = rc;
        start->pid = child;
        start->done = true;
      }
      start->cv.notify_all();
      if (rc != 0) return;
      siginfo_t info{};
      while (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    return ENOSYS;
  }
  std::unique_lock<std::mutex> lock(start->mu);
  start->cv.wait(lock, [&] { return start->done; });
  if (start->rc == 0) *pid = start->pid;
  return start->rc;
}

// Starts `program` as the restart describes, with `health_fd` (-1: none)
// as its descriptor 3; the start's error, and *pid (may be null) the
// child's.
Error start(std::string_view argument_zero, const std::string& program, int health_fd, pid_t* child,
            Clock& clock, Env& env) {
  SpawnSetup setup;
  if (Error e = setup.error(); !e.ok()) return e;
  const int given_stdin = platform::releaseStdin();
  int rc = given_stdin >= 0
               ? ::posix_spawn_file_actions_adddup2(setup.actions(), given_stdin, STDIN_FILENO)
               : ::posix_spawn_file_actions_addopen(setup.actions(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (rc != 0)
    return Error::posix(
        given_stdin >= 0 ? "posix_spawn_file_actions_adddup2" : "posix_spawn_file_actions_addopen", rc);
  if (health_fd >= 0) {
    rc = ::posix_spawn_file_actions_adddup2(setup.actions(), health_fd, kHealthFd);
    if (rc != 0) return Error::posix("posix_spawn_file_actions_adddup2", rc);
  }
  short flags = 0;
  if (Error e =
          platform::inheritOnlyStandardStreams(setup.actions(), &flags, health_fd >= 0 ? kHealthFd : -1);
      !e.ok())
    return e;
  if (health_fd >= 0) {
    // On probation, a group of its own: what it starts and leaves behind
    // is ended with it. It joins this process's again once committed.
    rc = ::posix_spawnattr_setpgroup(setup.attr(), 0);
    if (rc != 0) return Error::posix("posix_spawnattr_setpgroup", rc);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  // The thread that restarts may block signals of its own program's (to
  // take them with sigwait, say); the new process starts with none blocked,
  // so that the interrupt key reaches it.
  sigset_t none;
  sigemptyset(&none);
  rc = ::posix_spawnattr_setsigmask(setup.attr(), &none);
  if (rc != 0) return Error::posix("posix_spawnattr_setsigmask", rc);
  flags |= POSIX_SPAWN_SETSIGMASK;
  rc = ::posix_spawnattr_setflags(setup.attr(), flags);
  if (rc != 0) return Error::posix("posix_spawnattr_setflags", rc);

  std::string arg0(argument_zero);
  std::string flag(kRestartFlag);
  char* argv[] = {arg0.data(), flag.data(), nullptr};
  std::vector<std::string> variables = childEnvironment(health_fd, program);
  std::vector<char*> envp;
  envp.reserve(variables.size() + 1);
  for (std::string& e : variables) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Another process may hold the file open for writing for a moment (a copy
  // being made, another updater); starting it then fails with ETXTBSY. Such
  // a start is tried again over a short, bounded wait.
  auto pause = kFirstBusyPause;
  for (int attempt = 1;; ++attempt) {
    pid_t pid = 0;
    // On probation, where the system can, the release is tied to this
    // process: it ends with it, whether or not it ever hears its health
    // channel.
    rc = health_fd >= 0 ? startTied(env, program, argv, envp.data(), health_fd, &pid) : ENOSYS;
    if (rc == ENOSYS) rc = env.spawn(&pid, program.c_str(), setup.actions(), setup.attr(), argv, envp.data());
    if (rc == 0 && child != nullptr) *child = pid;
    if (rc != ETXTBSY || attempt == kBusyAttempts) break;
    clock.pause(pause);
    pause *= 2;
  }
  if (rc != 0) return Error::posix("start " + program, rc);
  return {};
}

}  // namespace

Error restart(std::string_view argument_zero, const std::string& program, UpdateObserver* observer) {
  return restartWatched(argument_zero, program, observer, -1, nullptr);
}

Error restartWatched(std::string_view argument_zero, const std::string& program, UpdateObserver* observer,
                     int health_fd, pid_t* child, Clock& clock, Env& env) {
  const std::vector<std::string> args{std::string(kRestartFlag)};
  notify(observer, [&](UpdateObserver& o) { o.onRestart(argument_zero, args); });
  Error err = start(argument_zero, program, health_fd, child, clock, env);
  notify(observer, [&](UpdateObserver& o) { o.onStarted(err); });
  return err;
}

}  // namespace quillmarsh
