#include "updater/install/exec_release.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/durable.hpp"
#include "base/fd.hpp"
#include "base/notify.hpp"
#include "base/platform.hpp"
#include "updater/install/restart_exec.hpp"
#include "updater/trust/sha256.hpp"

namespace quillmarsh {
namespace {

constexpr const char* kAbandonedWord = "abandoned";

std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
}

std::string nameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The four whole numbers of `line`, each followed by one space but the
// last; false for anything else.
bool wholeNumbers(std::string_view line, std::uint64_t (&out)[4]) {
  const char* at = line.data();
  const char* end = line.data() + line.size();
  for (int i = 0; i < 4; ++i) {
    if (i > 0 && (at == end || *at++ != ' ')) return false;
    const auto [next, ec] = std::from_chars(at, end, out[i]);
    if (ec != std::errc() || next == at) return false;
    at = next;
  }
  return at == end;
}

bool sameInode(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// This process as a release by exec. Lives as long as the process: its
// watchdog may still wait when main returns.
class ExecRelease {
 public:
  static ExecRelease& get() {
    static ExecRelease& r = *new ExecRelease;  // NOLINT(cppcoreguidelines-owning-memory): never destroyed
    return r;
  }

  void take(const std::string& argument_zero) {
    std::call_once(taken_, [&] { takeOnce(argument_zero); });
  }

  bool pending() {
    std::lock_guard<std::mutex> lock(mu_);
    return state_ == State::kOnProbation || state_ == State::kUnusable;
  }

  bool abandonedBefore() {
    std::lock_guard<std::mutex> lock(mu_);
    return abandoned_before_;
  }

  bool confirm() {
    std::unique_lock<std::mutex> lock(mu_);
    if (state_ == State::kUnusable) return true;  // never the program's file
    if (state_ != State::kOnProbation) return false;
    if (commit()) {
      held_.reset();  // the program's file now, no staged file's
      state_ = State::kCommitted;
      committed_news_ = true;
      cv_.notify_all();
      return true;
    }
    // The program's file is not the one this release was staged against
    // (another copy, or a package manager, replaced it), or the rename
    // failed: back to whatever the program's file is now, which hears why.
    state_ = State::kReturning;
    (void)execProgram(argument_zero_, target_, kAbandonedWord);
    state_ = State::kUnusable;
    return true;
  }

  bool takeCommitted() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(committed_news_, false);
  }

 private:
  enum class State { kNone, kOnProbation, kUnusable, kCommitted, kReturning };

  void takeOnce(const std::string& argument_zero) {
    const char* value = std::getenv(kExecProbationVariable);
    if (value == nullptr) return;
    const std::string said = value;
    (void)::unsetenv(kExecProbationVariable);
    std::lock_guard<std::mutex> lock(mu_);
    if (said == kAbandonedWord) {
      abandoned_before_ = true;
      return;
    }
    // Until proven sound, the variable makes this a release that never
    // replaces the program's file.
    state_ = State::kUnusable;
    const size_t first = said.find('\n');
    const size_t second = first == std::string::npos ? first : said.find('\n', first + 1);
    if (second == std::string::npos) return;
    std::uint64_t numbers[4] = {};
    if (!wholeNumbers(std::string_view(said).substr(0, first), numbers)) return;
    const std::uint64_t left = numbers[0], dev = numbers[1], ino = numbers[2], held = numbers[3];
    staged_ = said.substr(first + 1, second - first - 1);
    target_ = said.substr(second + 1);
    if (staged_.empty() || staged_[0] != '/' || target_.empty() || target_[0] != '/' ||
        !stagedBeside(staged_, target_))
      return;
    // It must name the file this process runs, where the system can tell.
    struct stat staged {};
    if (::stat(staged_.c_str(), &staged) != 0) return;
    if (const std::string own = platform::ownProgramFile(); !own.empty()) {
      struct stat mine {};
      if (::stat(own.c_str(), &mine) != 0 || !sameInode(mine, staged)) return;
    }
    // The descriptor the old build kept open across the exec holds the
    // staged file's lock, so that no sweep takes it for a dead process's
    // while it runs: taken over, close-on-exec again, and let go with the
    // process (or its exec back to the old build). Only a descriptor of
    // that very file is taken.
    struct stat held_file {};
    if (held > STDERR_FILENO && held <= INT_MAX && ::fstat(static_cast<int>(held), &held_file) == 0 &&
        sameInode(held_file, staged)) {
      held_.reset(static_cast<int>(held));
      (void)::fcntl(held_.get(), F_SETFD, FD_CLOEXEC);
    }
    dev_ = static_cast<dev_t>(dev);
    ino_ = static_cast<ino_t>(ino);
    argument_zero_ = argument_zero;
    state_ = State::kOnProbation;
    const auto deadline =
        systemClock().steadyNow() + std::chrono::milliseconds(static_cast<std::int64_t>(left));
    try {
      std::thread([this, deadline] { watch(deadline); }).detach();
    } catch (const std::system_error&) {
      // No watchdog: the release still commits at its health point; one
      // that misses it is not returned from.
    }
  }

  void watch(Clock::SteadyTime deadline) {
    std::unique_lock<std::mutex> lock(mu_);
    if (systemClock().waitFor(lock, cv_, deadline, [this] { return state_ != State::kOnProbation; })) return;
    // Past the deadline, uncommitted: back to the old build, which finds
    // the attempt in its state and rolls it back.
    state_ = State::kReturning;
    (void)execProgram(argument_zero_, target_, {});
    state_ = State::kUnusable;
  }

  // The rename of the staged file over the program's, while that is the
  // file it was staged against; the folder flushed. Under mu_.
  bool commit() {
    struct stat now {};
    if (::lstat(target_.c_str(), &now) != 0 || !S_ISREG(now.st_mode) || now.st_dev != dev_ ||
        now.st_ino != ino_)
      return false;
    // Both lie in the one folder (stagedBeside); a flush of it that fails
    // leaves the rename made, which is the commit.
    const UniqueFd dir(::open(folderOf(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return ::rename(staged_.c_str(), target_.c_str()) == 0;
    Error unflushed;
    return renameDurably(realEnv(), dir.get(), nameOf(staged_), nameOf(target_), target_, &unflushed).ok();
  }

  std::once_flag taken_;
  std::mutex mu_;
  std::condition_variable cv_;
  State state_ = State::kNone;     // guarded by mu_
  bool committed_news_ = false;    // guarded by mu_
  bool abandoned_before_ = false;  // guarded by mu_
  std::string argument_zero_, staged_, target_;
  UniqueFd held_;  // the staged file's lock, until the commit
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

}  // namespace

bool stagedBeside(const std::string& staged, const std::string& target) {
  std::string prefix(1, '.');
  prefix += nameOf(target);
  prefix += ".new-";
  return !target.empty() && folderOf(staged) == folderOf(target) && nameOf(staged).rfind(prefix, 0) == 0 &&
         nameOf(staged).size() > prefix.size();
}

std::string resolvedPath(const std::string& path) {
  char out[PATH_MAX];
  return ::realpath(path.c_str(), out) == nullptr ? std::string() : std::string(out);
}

void takeExecProbation(const std::string& argument_zero) { ExecRelease::get().take(argument_zero); }

bool execProbationPending() { return ExecRelease::get().pending(); }

bool confirmExecProbation() { return ExecRelease::get().confirm(); }

bool takeExecCommitted() { return ExecRelease::get().takeCommitted(); }

bool execAbandonedBefore() { return ExecRelease::get().abandonedBefore(); }

}  // namespace quillmarsh
