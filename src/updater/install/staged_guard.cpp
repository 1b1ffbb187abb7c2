#include "updater/install/staged_guard.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <utility>

#include "base/platform.hpp"
#include "base/tree/platform_tree.hpp"

namespace quillmarsh {
namespace {

constexpr char kRelease = 'p';  // followed by the release's pid_t, as bytes
constexpr char kDismissed = 'd';

// What the watcher knows, copied into it by the fork: a staged file (its
// path and identity), or a folder build's names (FolderGuard).
struct Watched {
  char path[PATH_MAX];
  dev_t dev;
  ino_t ino;
  bool folder;
  char old_name[NAME_MAX + 1];
  char live_name[NAME_MAX + 1];
  char gone_name[NAME_MAX + 1];
};

// The watcher, in the forked child: async-signal-safe calls only. Reads
// its pipe until the word that dismisses it, or the end that says its
// parent is gone.
void watchStaged(int fd, void* arg) {
  const Watched& w = *static_cast<const Watched*>(arg);
  pid_t release = -1;
  // The release as a descriptor, taken as soon as its number comes (where
  // the system has such descriptors): by the time the parent is gone the
  // release may have ended and its number gone to another process.
  UniqueFd release_fd;
  bool release_gone = false;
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
      errno = 0;
      release_fd = platform::openProcess(release);
      release_gone = !release_fd.valid() && errno == ESRCH;
    }
    if (at > 0) {
      std::memmove(buf, buf + at, have - at);
      have -= at;
    }
    if (have == sizeof buf) have = 0;  // no word of ours: dropped
  }
  if (release_fd.valid()) {
    // Its group's number is surely its own only while it lives.
    pollfd ended{release_fd.get(), POLLIN, 0};
    if (::poll(&ended, 1, 0) == 0) {
      (void)::kill(-release, SIGKILL);
      (void)platform::signalProcess(release_fd.get(), SIGKILL);
    }
  } else if (release > 0 && !release_gone) {
    (void)::kill(-release, SIGKILL);
    (void)::kill(release, SIGKILL);
  }
  if (w.folder) {
    // The former folder back in place, and the release that never passed
    // aside, for the next start to remove.
    const int dir = ::open(w.path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    if (platform::exchangeNow(dir, w.old_name, w.live_name, w.gone_name) == 0)
      (void)::renameat(dir, w.old_name, dir, w.gone_name);
    (void)::fsync(dir);
    (void)::close(dir);
    return;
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
  return fork(&w, out);
}

Error StagedGuard::startForFolder(const FolderGuard& folder, StagedGuard* out) {
  Watched w{};
  w.folder = true;
  const auto fits = [](const std::string& name, size_t room) { return !name.empty() && name.size() < room; };
  if (!fits(folder.parent, sizeof w.path) || !fits(folder.old_name, sizeof w.old_name) ||
      !fits(folder.live_name, sizeof w.live_name) || !fits(folder.gone_name, sizeof w.gone_name))
    return Error::refused("guard the folder: a name too long");
  std::memcpy(w.path, folder.parent.c_str(), folder.parent.size() + 1);
  std::memcpy(w.old_name, folder.old_name.c_str(), folder.old_name.size() + 1);
  std::memcpy(w.live_name, folder.live_name.c_str(), folder.live_name.size() + 1);
  std::memcpy(w.gone_name, folder.gone_name.c_str(), folder.gone_name.size() + 1);
  return fork(&w, out);
}

Error StagedGuard::fork(const void* what, StagedGuard* out) {
  UniqueFd write_end;
  UniqueFd read_end;
  if (Error e = platform::socketPair(&write_end, &read_end); !e.ok()) return e;
  pid_t pid = -1;
  if (const int rc = platform::forkWatcher(read_end.get(), watchStaged, const_cast<void*>(what), &pid);
      rc != 0)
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
