#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "base/console.hpp"
#include "base/platform.hpp"
#include "quillmarsh/updater.hpp"

extern char** environ;  // NOLINT(readability-redundant-declaration): not in every system's headers

namespace quillmarsh {
namespace {

// Starts refused with ETXTBSY are tried this many times in all, the pauses
// between them doubling: at most 1.27 s of waiting.
constexpr int kBusyAttempts = 8;
constexpr auto kFirstBusyPause = std::chrono::milliseconds(10);

// posix_spawn's file actions and attributes, destroyed in reverse order of
// their initialisation on every way out.
class SpawnSetup {
 public:
  SpawnSetup() {
    actions_ok_ = ::posix_spawn_file_actions_init(&actions_) == 0;
    attr_ok_ = actions_ok_ && ::posix_spawnattr_init(&attr_) == 0;
  }
  ~SpawnSetup() {
    if (attr_ok_) ::posix_spawnattr_destroy(&attr_);
    if (actions_ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  bool ok() const { return attr_ok_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attr() { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
  bool actions_ok_ = false;
  bool attr_ok_ = false;
};

}  // namespace

Error restart(std::string_view argument_zero, const std::string& program) {
  const std::vector<std::string> args{std::string(kRestartFlag)};
  writeLine({"[restart] ", argument_zero, args});

  SpawnSetup setup;
  if (!setup.ok()) return Error::Failed("posix_spawn set-up");
  int rc = ::posix_spawn_file_actions_addopen(setup.actions(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (rc != 0) return Error::Posix("posix_spawn_file_actions_addopen", rc);
  short flags = 0;
  if (Error e = platform::inheritOnlyStandardStreams(setup.actions(), &flags); !e.ok()) return e;
  if (flags != 0) {
    rc = ::posix_spawnattr_setflags(setup.attr(), flags);
    if (rc != 0) return Error::Posix("posix_spawnattr_setflags", rc);
  }

  std::string arg0(argument_zero);
  std::string flag(kRestartFlag);
  char* argv[] = {arg0.data(), flag.data(), nullptr};
  // Another process may hold the file open for writing for a moment (a copy
  // being made, another updater); starting it then fails with ETXTBSY. Such
  // a start is tried again over a short, bounded wait.
  auto pause = kFirstBusyPause;
  for (int attempt = 1;; ++attempt) {
    pid_t pid = 0;
    rc = ::posix_spawn(&pid, program.c_str(), setup.actions(), setup.attr(), argv, environ);
    if (rc != ETXTBSY || attempt == kBusyAttempts) break;
    std::this_thread::sleep_for(pause);
    pause *= 2;
  }
  if (rc != 0) return Error::Posix("start " + program, rc);
  return {};
}

}  // namespace quillmarsh
