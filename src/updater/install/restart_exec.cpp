#include "updater/install/restart_exec.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/notify.hpp"
#include "quillmarsh/primitives.hpp"
#include "updater/install/handover.hpp"
#include "updater/install/restart.hpp"

extern char** environ;  // NOLINT(readability-redundant-declaration): not in every system's headers

namespace quillmarsh {
namespace {

bool isSet(const char* name) { return std::getenv(name) != nullptr; }

// Marks every open descriptor above the standard streams close-on-exec:
// those of the program's own that were opened without it, and libcurl's
// sockets, reach no new image.
void markCloseOnExec() {
  // Linux lists a process's descriptors in /proc, the BSDs and macOS in
  // /dev/fd (where Linux links it to /proc).
  for (const char* listing : {"/proc/self/fd", "/dev/fd"}) {
    DIR* d = ::opendir(listing);
    if (d == nullptr) continue;
    const int own = ::dirfd(d);
    while (const dirent* e = ::readdir(d)) {
      char* end = nullptr;
      const long fd = std::strtol(e->d_name, &end, 10);
      if (end == e->d_name || *end != '\0' || fd <= STDERR_FILENO || fd == own) continue;
      const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
      if (flags >= 0) (void)::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
    }
    ::closedir(d);
    return;
  }
  // No listing of them: every descriptor up to the limit.
  const long most = ::sysconf(_SC_OPEN_MAX);
  for (int fd = STDERR_FILENO + 1; fd < (most > 0 && most < 65536 ? most : 65536); ++fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

}  // namespace

RestartEnvironment restartEnvironment() {
  RestartEnvironment env;
  if (const char* v = std::getenv(kRestartVariable); v != nullptr) env.requested = v;
  env.supervisord = isSet("SUPERVISOR_ENABLED");
  env.systemd = isSet("INVOCATION_ID");
  env.stdout_terminal = ::isatty(STDOUT_FILENO) == 1;
  env.stderr_terminal = ::isatty(STDERR_FILENO) == 1;
  return env;
}

Restart chooseRestart(const std::optional<Restart>& setting, const RestartEnvironment& env) {
  if (setting) return *setting;
  if (env.requested == "exec") return Restart::kExec;
  if (env.requested == "spawn") return Restart::kSpawn;
  if (env.supervisord) return Restart::kExec;
  // A shell in a terminal that a systemd user unit started inherits the
  // unit's INVOCATION_ID: a program started from there is the user's.
  if (env.systemd && !env.stdout_terminal && !env.stderr_terminal) return Restart::kExec;
  return Restart::kSpawn;
}

Error execProgram(std::string_view argument_zero, const std::string& program, const std::string& probation,
                  int keep, Clock& clock, Env& env) {
  std::string arg0(argument_zero);
  std::string flag(kRestartFlag);
  char* argv[] = {arg0.data(), flag.data(), nullptr};
  std::vector<std::string> variables;
  const std::string health = std::string(kHealthVariable) + "=";
  const std::string marker = std::string(kExecProbationVariable) + "=";
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (entry.substr(0, health.size()) != health && entry.substr(0, marker.size()) != marker)
      variables.emplace_back(entry);
  }
  if (!probation.empty()) variables.push_back(marker + probation);
  std::vector<char*> envp;
  envp.reserve(variables.size() + 1);
  for (std::string& e : variables) envp.push_back(e.data());
  envp.push_back(nullptr);

  (void)std::fflush(nullptr);
  markCloseOnExec();
  const int kept = keep > STDERR_FILENO ? ::fcntl(keep, F_GETFD) : -1;
  if (kept >= 0) (void)::fcntl(keep, F_SETFD, kept & ~FD_CLOEXEC);
  // The thread that execs may block signals of the program's (to take them
  // with sigwait, say); the new image starts with none blocked, so that the
  // manager's SIGTERM and the interrupt key reach it.
  sigset_t none, old;
  sigemptyset(&none);
  (void)::pthread_sigmask(SIG_SETMASK, &none, &old);
  int err = 0;
  auto pause = kFirstBusyPause;
  for (int attempt = 1;; ++attempt) {
    err = env.exec(program.c_str(), argv, envp.data());
    if (err != ETXTBSY || attempt == kBusyAttempts) break;
    clock.pause(pause);
    pause *= 2;
  }
  (void)::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (kept >= 0) (void)::fcntl(keep, F_SETFD, kept | FD_CLOEXEC);
  return Error::posix("exec " + program, err);
}

Error restartAs(Restart how, std::string_view argument_zero, const std::string& program,
                UpdateObserver* observer) {
  if (how == Restart::kSpawn) return restart(argument_zero, program, observer);
  const std::vector<std::string> args{std::string(kRestartFlag)};
  notify(observer, [&](UpdateObserver& o) { o.onRestart(argument_zero, args); });
  Error err = execProgram(argument_zero, program, {});
  notify(observer, [&](UpdateObserver& o) { o.onStarted(err); });
  return err;
}

}  // namespace quillmarsh
