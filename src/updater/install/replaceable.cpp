#include "updater/install/replaceable.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "base/fd.hpp"
#include "updater/install/replace.hpp"

namespace quillmarsh {
namespace {

// dpkg's lists: the most read, the largest read, and the most read in all.
constexpr size_t kMostLists = 65536;
constexpr off_t kLargestList = off_t{64} << 20;
constexpr std::uint64_t kMostListBytes = std::uint64_t{1} << 30;
// The most of rpm's output read, and the slices its wait is cut into.
constexpr size_t kMostRpmOutput = 4096;
constexpr std::chrono::milliseconds kRpmSlice{100};
// A package's name as it is reported: at most this long.
constexpr size_t kLongestPackageName = 256;

bool under(std::string_view path, std::string_view root) {
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  return !root.empty() && path.size() > root.size() + 1 && path.substr(0, root.size()) == root &&
         path[root.size()] == '/';
}

// The components of `path` after `root` (which it is under).
std::vector<std::string_view> componentsAfter(std::string_view path, std::string_view root) {
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  std::vector<std::string_view> out;
  std::string_view rest = path.substr(root.size());
  while (!rest.empty()) {
    const size_t start = rest.find_first_not_of('/');
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const size_t end = std::min(rest.find('/'), rest.size());
    out.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  return out;
}

std::string parentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

// `path` (absolute) without "." and ".." components or repeated slashes,
// by its text alone.
std::string lexicallyNormal(std::string_view path) {
  std::vector<std::string_view> kept;
  for (std::string_view c : componentsAfter(path, "")) {
    if (c == ".") continue;
    if (c == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(c);
  }
  std::string out;
  for (std::string_view c : kept) {
    out.push_back('/');
    out.append(c);
  }
  return out.empty() ? std::string("/") : out;
}

bool resolve(const std::string& path, std::string* out) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return false;
  *out = buf;
  return true;
}

// A name from the filesystem or a command, fit to be shown on one line.
std::string shown(std::string_view name) {
  std::string out(name.substr(0, kLongestPackageName));
  for (char& ch : out)
    if (ch <= ' ' || ch == 0x7f) ch = '?';
  return out;
}

// The names dpkg may list the file under: its resolved path, and the path
// it was started by, its links followed or not, each made normal; where
// /usr is merged, the same without /usr.
std::vector<std::string> listedNames(const std::string& file, const std::string& resolved) {
  std::vector<std::string> names{resolved, lexicallyNormal(file)};
  std::string followed;
  if (followLinks(file, &followed).ok()) names.push_back(lexicallyNormal(followed));
  for (size_t i = 0, n = names.size(); i < n; ++i) {
    std::string alias;
    if (names[i].rfind("/usr/", 0) == 0 && resolve(names[i].substr(4), &alias) && alias == resolved)
      names.push_back(names[i].substr(4));
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// Whether `list` has `line` as one of its lines; `needle` is "\n" + line +
// "\n".
bool hasLine(std::string_view list, std::string_view line, std::string_view needle) {
  if (list.size() < line.size()) return false;
  if (list.substr(0, line.size()) == line && (list.size() == line.size() || list[line.size()] == '\n'))
    return true;
  if (list.size() > line.size() && list.substr(list.size() - line.size()) == line &&
      list[list.size() - line.size() - 1] == '\n')
    return true;
  return std::search(list.begin(), list.end(),
                     std::boyer_moore_horspool_searcher(needle.begin(), needle.end())) != list.end();
}

void readWhole(int fd, off_t size, std::string* out) {
  out->resize(static_cast<size_t>(size));
  off_t at = 0;
  while (at < size) {
    const ssize_t n = ::pread(fd, out->data() + at, static_cast<size_t>(size - at), at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    at += n;
  }
  out->resize(static_cast<size_t>(at));
}

// The sandbox or Cellar `resolved` lies in, by its path (and the
// sandbox's own word in `roots`): true with *manager and *package set.
bool ownedByPath(const std::string& resolved, const platform::PackageRoots& roots, PackageManager* manager,
                 std::string* package) {
  const auto found = [&](PackageManager m, std::string_view name) {
    *manager = m;
    *package = shown(name);
    return true;
  };
  if (!roots.snap_self.empty() && under(resolved, roots.snap_self))
    return found(PackageManager::kSnap, roots.snap_name.empty() ? roots.snap_self : roots.snap_name);
  if (!roots.flatpak_id.empty() && under(resolved, "/app"))
    return found(PackageManager::kFlatpak, roots.flatpak_id);
  for (const std::string& root : roots.snap) {
    // NAME/REVISION/...
    if (!under(resolved, root)) continue;
    const auto c = componentsAfter(resolved, root);
    if (c.size() >= 3) return found(PackageManager::kSnap, c[0]);
  }
  for (const std::string& root : roots.flatpak) {
    // app/ID/... or runtime/ID/...
    if (!under(resolved, root)) continue;
    const auto c = componentsAfter(resolved, root);
    if (c.size() >= 3 && (c[0] == "app" || c[0] == "runtime")) return found(PackageManager::kFlatpak, c[1]);
  }
  // Homebrew's: Cellar/FORMULA/VERSION/..., wherever its prefix is.
  const auto c = componentsAfter(resolved, "");
  for (size_t i = 0; i + 3 < c.size(); ++i) {
    if (c[i] == "Cellar") return found(PackageManager::kHomebrew, c[i + 1]);
  }
  return false;
}

// posix_spawn's file actions and attributes, destroyed on every way out.
struct SpawnParts {
  SpawnParts() : actions_ok(::posix_spawn_file_actions_init(&actions) == 0) {
    attr_ok = actions_ok && ::posix_spawnattr_init(&attr) == 0;
  }
  ~SpawnParts() {
    if (attr_ok) ::posix_spawnattr_destroy(&attr);
    if (actions_ok) ::posix_spawn_file_actions_destroy(&actions);
  }
  SpawnParts(const SpawnParts&) = delete;
  SpawnParts& operator=(const SpawnParts&) = delete;

  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attr{};
  bool actions_ok;
  bool attr_ok = false;
};

// Starts `argv` with standard output to `out`, standard input and error
// the null device, no other descriptor, default signals and `envp`.
bool spawnQuiet(char* const argv[], char* const envp[], int out, pid_t* pid) {
  SpawnParts s;
  if (!s.attr_ok) return false;
  short flags = 0;
  if (::posix_spawn_file_actions_addopen(&s.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) != 0 ||
      ::posix_spawn_file_actions_adddup2(&s.actions, out, STDOUT_FILENO) != 0 ||
      ::posix_spawn_file_actions_addopen(&s.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0) != 0 ||
      !platform::inheritOnlyStandardStreams(&s.actions, &flags).ok())
    return false;
  sigset_t none;
  sigset_t defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  if (::posix_spawnattr_setsigmask(&s.attr, &none) != 0 ||
      ::posix_spawnattr_setsigdefault(&s.attr, &defaults) != 0)
    return false;
  flags |= POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (::posix_spawnattr_setflags(&s.attr, flags) != 0) return false;
  return ::posix_spawn(pid, argv[0], &s.actions, &s.attr, argv, envp) == 0;
}

Error permissions(const std::string& resolved) {
  const std::string folder = parentOf(resolved);
  // A new file is made in the folder and renamed over the file: both need
  // the folder writable and searchable by this process's effective user.
  if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    const int err = errno;
    if (err == EACCES || err == EROFS || err == EPERM) return Error::notReplaceable(resolved, folder, err);
    return {};
  }
  struct stat f {};
  struct stat d {};
  if (::stat(resolved.c_str(), &f) != 0 || ::stat(folder.c_str(), &d) != 0) return {};
  // In a sticky folder only the file's owner, the folder's, or root may
  // rename over a file.
  const uid_t me = ::geteuid();
  if ((d.st_mode & S_ISVTX) != 0 && me != 0 && f.st_uid != me && d.st_uid != me)
    return Error::notReplaceable(resolved, folder, EPERM);
  return {};
}

}  // namespace

bool dpkgOwner(const std::string& info_dir, const std::vector<std::string>& paths, std::string* package) {
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  const std::unique_ptr<DIR, CloseDir> dir(::opendir(info_dir.c_str()));
  if (!dir) return false;
  // Each path as a line, and as the needle that finds it inside a list.
  std::vector<std::pair<std::string, std::string>> wanted;
  for (const std::string& p : paths) {
    if (!p.empty()) wanted.emplace_back(p, "\n" + p + "\n");
  }
  if (wanted.empty()) return false;
  std::string text;
  size_t lists = 0;
  std::uint64_t bytes = 0;
  constexpr std::string_view kSuffix = ".list";
  while (const dirent* e = ::readdir(dir.get())) {
    const std::string_view name = e->d_name;
    if (name.size() <= kSuffix.size() || name.substr(name.size() - kSuffix.size()) != kSuffix) continue;
    if (++lists > kMostLists) break;
    const UniqueFd fd(
        ::openat(::dirfd(dir.get()), e->d_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kLargestList)
      continue;
    bytes += static_cast<std::uint64_t>(st.st_size);
    if (bytes > kMostListBytes) break;
    readWhole(fd.get(), st.st_size, &text);
    const std::string_view list = text;
    for (const auto& [line, needle] : wanted) {
      if (hasLine(list, line, needle)) {
        *package = shown(name.substr(0, name.size() - kSuffix.size()));
        return true;
      }
    }
  }
  return false;
}

bool rpmOwner(const std::string& rpm, const std::string& file, std::chrono::milliseconds limit,
              const std::atomic<bool>* cancel, std::string* package, Clock& clock) {
  UniqueFd ours;
  UniqueFd theirs;
  if (!platform::socketPair(&ours, &theirs).ok()) return false;
  std::string a0 = rpm, a1 = "-qf", a2 = "--queryformat", a3 = "%{NAME}\\n", a4 = file;
  char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(), nullptr};
  std::string e0 = "LC_ALL=C", e1 = "PATH=/usr/bin:/bin";
  char* envp[] = {e0.data(), e1.data(), nullptr};
  pid_t pid = 0;
  if (!spawnQuiet(argv, envp, theirs.get(), &pid)) return false;
  theirs.reset();

  const auto deadline = clock.steadyNow() + limit;
  std::string out;
  bool eof = false;
  bool ended = false;  // collected here
  bool gone = false;   // collected by someone else: its pid is not ours to signal
  int status = 0;
  for (;;) {
    const auto now = clock.steadyNow();
    if (now >= deadline || (cancel != nullptr && cancel->load()) || out.size() > kMostRpmOutput) break;
    if (!eof) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
      pollfd p{ours.get(), POLLIN, 0};
      const int n = ::poll(&p, 1, static_cast<int>(std::min(left, kRpmSlice).count()) + 1);
      if (n <= 0) continue;
      char buf[512];
      const ssize_t got = ::read(ours.get(), buf, sizeof buf);
      if (got > 0) out.append(buf, static_cast<size_t>(got));
      if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) eof = true;
      continue;
    }
    const pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      ended = true;
      break;
    }
    if (w < 0 && errno != EINTR) {
      gone = true;
      break;
    }
    clock.pause(std::chrono::milliseconds(5));
  }
  if (!ended) {
    if (!gone) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    return false;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  const std::string_view first = std::string_view(out).substr(0, out.find('\n'));
  if (first.empty() || out.size() > kMostRpmOutput) return false;
  *package = shown(first);
  return true;
}

Error checkReplaceable(const std::string& file, const platform::PackageRoots& roots,
                       const std::atomic<bool>* cancel) {
  std::string resolved;
  if (!resolve(file, &resolved)) return {};
  PackageManager manager{};
  std::string package;
  if (ownedByPath(resolved, roots, &manager, &package))
    return Error::packageManaged(resolved, manager, package);
  if (!roots.dpkg_info.empty() && dpkgOwner(roots.dpkg_info, listedNames(file, resolved), &package))
    return Error::packageManaged(resolved, PackageManager::kDpkg, package);
  for (const std::string& rpm : roots.rpm) {
    struct stat st {};
    if (::stat(rpm.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(rpm.c_str(), X_OK) != 0) continue;
    if (rpmOwner(rpm, resolved, roots.rpm_time, cancel, &package))
      return Error::packageManaged(resolved, PackageManager::kRpm, package);
    break;
  }
  return permissions(resolved);
}

const Error& ReplaceCheck::ask(const std::string& file, const platform::PackageRoots& roots,
                               const std::atomic<bool>* cancel, bool* news) {
  const auto stampOf = [](const struct stat& st) {
    return Stamp{st.st_dev, st.st_ino, st.st_mtime, st.st_ctime};
  };
  Key key;
  struct stat f {};
  struct stat d {};
  if (resolve(file, &key.resolved) && ::stat(key.resolved.c_str(), &f) == 0 &&
      ::stat(parentOf(key.resolved).c_str(), &d) == 0) {
    key.file = stampOf(f);
    key.folder = stampOf(d);
  } else {
    key.resolved.clear();
  }
  if (asked_ && !key.resolved.empty() && key == key_) {
    if (news != nullptr) *news = false;
    return answer_;
  }
  Error answer = checkReplaceable(file, roots, cancel);
  const bool changed = asked_ ? answer.toString() != answer_.toString() : !answer.ok();
  key_ = std::move(key);
  answer_ = std::move(answer);
  asked_ = true;
  if (news != nullptr) *news = changed;
  return answer_;
}

}  // namespace quillmarsh
