#include "updater/install/staged_guard.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <utility>

#include "base/platform.hpp"

namespace quillmarsh {
namespace {

constexpr char kRelease = 'p';  // followed by the release's pid_t, as bytes
constexpr char kDismissed = 'd';

// What the watcher knows, copied into it by the fork.
struct Watched {
  char path[PATH_MAX];
  dev_t dev;
  ino_t ino;
};

// The watcher, in the forked child: async-signal-safe calls only. Reads
// its pipe until the word that dismisses it, or the end that says its
// parent is gone.
void watchStaged(int fd, void* arg) {
  const Watched& w = *static_cast<const Watched*>(arg);
  pid_t release = -1;
  char buf[64];
  size_t have = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf + have, sizeof buf - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<size_t>(n);
    size_t at = 0;
    while (at < have) {
      if (buf[at] == kDismissed) return;
      if (buf[at] != kRelease || have - at < 1 + sizeof(pid_t)) break;
      std::memcpy(&release, buf + at + 1, sizeof(pid_t));
      at += 1 + sizeof(pid_t);
    }
    if (at > 0) {
      std::memmove(buf, buf + at, have - at);
      have -= at;
    }
    if (have == sizeof buf) have = 0;  // no word of ours: dropped
  }
  if (release > 0) {
    (void)::kill(-release, SIGKILL);
    (void)::kill(release, SIGKILL);
  }
  struct stat st {};
  if (::lstat(w.path, &st) == 0 && st.st_dev == w.dev && st.st_ino == w.ino) (void)::unlink(w.path);
}

}  // namespace

StagedGuard::StagedGuard(StagedGuard&& other) noexcept
    : word_(std::move(other.word_)), pid_(std::exchange(other.pid_, -1)) {}

StagedGuard& StagedGuard::operator=(StagedGuard&& other) noexcept {
  if (this != &other) {
    dismiss();
    word_ = std::move(other.word_);
    pid_ = std::exchange(other.pid_, -1);
  }
  return *this;
}

StagedGuard::~StagedGuard() { dismiss(); }

Error StagedGuard::start(const std::string& staged_path, StagedGuard* out) {
  Watched w{};
  if (staged_path.empty() || staged_path.size() >= sizeof w.path)
    return Error::refused("guard the staged file: no path");
  std::memcpy(w.path, staged_path.c_str(), staged_path.size() + 1);
  struct stat st {};
  if (::lstat(w.path, &st) != 0) return Error::fromErrno("stat " + staged_path);
  w.dev = st.st_dev;
  w.ino = st.st_ino;
  UniqueFd write_end;
  UniqueFd read_end;
  if (Error e = platform::socketPair(&write_end, &read_end); !e.ok()) return e;
  pid_t pid = -1;
  if (const int rc = platform::forkWatcher(read_end.get(), watchStaged, &w, &pid); rc != 0)
    return Error::posix("start the staged file's guard", rc);
  StagedGuard g;
  g.word_ = std::move(write_end);
  g.pid_ = pid;
  *out = std::move(g);
  return {};
}

void StagedGuard::watch(pid_t release) {
  if (!word_.valid() || release <= 0) return;
  char word[1 + sizeof(pid_t)];
  word[0] = kRelease;
  std::memcpy(word + 1, &release, sizeof(pid_t));
  (void)platform::sendNoSignal(word_.get(), word, sizeof word);
}

void StagedGuard::dismiss() {
  if (pid_ <= 0) return;
  const char word = kDismissed;
  (void)platform::sendNoSignal(word_.get(), &word, 1);
  word_.reset();
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

}  // namespace quillmarsh
