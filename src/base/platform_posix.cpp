// The POSIX implementation of the platform seam, for Linux and macOS.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE 1  // O_TMPFILE, sync_file_range, closefrom for spawn
#endif

#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/platform_config.hpp"  // which of the system's facilities below there are
#if QUILLMARSH_HAVE_PIDFD || QUILLMARSH_HAVE_CLOSE_RANGE
#include <sys/syscall.h>
#endif
#if QUILLMARSH_HAVE_NS_EXECUTABLE_PATH
#include <mach-o/dyld.h>
#endif
#if QUILLMARSH_HAVE_PDEATHSIG || QUILLMARSH_HAVE_PR_SET_NAME
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#endif

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/platform.hpp"
#include "base/text.hpp"

namespace quillmarsh::platform {

Error syncFile(int fd) {
#if QUILLMARSH_HAVE_F_FULLFSYNC
  // Some file systems (network, FUSE) refuse F_FULLFSYNC; fsync is the best
  // they offer, and it follows.
  if (::fcntl(fd, F_FULLFSYNC) == 0) return {};
#endif
  // A signal can interrupt fsync before the flush is done, so EINTR repeats the call; any other
  // errno goes back to the caller without a retry.
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return Error::fromErrno("fsync");
  }
  return {};
}

FileStamp fileStamp(const struct stat& st) {
#if QUILLMARSH_HAVE_STAT_CTIMESPEC
  const struct timespec& changed = st.st_ctimespec;
#else
  const struct timespec& changed = st.st_ctim;
#endif
  return {st.st_dev, st.st_ino, st.st_size, static_cast<std::int64_t>(changed.tv_sec),
          static_cast<long>(changed.tv_nsec)};
}

void startWriteback(int fd, off_t offset, off_t length) {
#if QUILLMARSH_HAVE_SYNC_FILE_RANGE
  ::sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE);
#else
  (void)fd;
  (void)offset;
  (void)length;
#endif
}

Error openUnnamed(int dirfd, UniqueFd* out) {
#if QUILLMARSH_HAVE_O_TMPFILE
  // The file has no name, so it vanishes with its last descriptor unless linkUnnamed gives it one
  // first. The process's umask narrows 0666.
  int fd = ::openat(dirfd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  if (fd < 0) return Error::fromErrno("open unnamed file");
  out->reset(fd);
  return {};
#else
  (void)dirfd;
  (void)out;
  return Error::posix("open unnamed file", EOPNOTSUPP);
#endif
}

Error linkUnnamed(int fd, int dirfd, const char* name) {
#if QUILLMARSH_HAVE_O_TMPFILE
  // For descriptor 7 this is "/proc/self/fd/7", a symbolic link to the open file. Without
  // AT_SYMLINK_FOLLOW, linkat would try to link that symbolic link itself.
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, proc.c_str(), dirfd, name, AT_SYMLINK_FOLLOW) == 0) return {};
  // Only a missing path leads to the second way. A name already taken is EEXIST, reported at once,
  // since linkat never replaces a file.
  if (errno != ENOENT) return Error::fromErrno("link unnamed file");
  // No /proc: AT_EMPTY_PATH does the same where the process may use it.
  if (::linkat(fd, "", dirfd, name, AT_EMPTY_PATH) == 0) return {};
  return Error::fromErrno("link unnamed file");
#else
  (void)fd;
  (void)dirfd;
  (void)name;
  return Error::posix("link unnamed file", EOPNOTSUPP);
#endif
}

Error inheritOnlyStandardStreams(posix_spawn_file_actions_t* actions, short* flags, int also) {
  // The one descriptor past the standard streams a child may be given.
  constexpr int kFirstAfterStreams = STDERR_FILENO + 1;
  // The streams are 0, 1 and 2, so `also` may be -1 for none, or 3; a 4 is refused before the file
  // actions are touched.
  if (also != -1 && also != kFirstAfterStreams)
    return Error::posix("inherit a descriptor past the standard streams but the first", EINVAL);
#if QUILLMARSH_HAVE_SPAWN_CLOEXEC_DEFAULT
  // Closes every descriptor not named in the file actions, so standard
  // output and error are named here; standard input is the caller's.
  for (int fd : {STDOUT_FILENO, STDERR_FILENO, also}) {
    if (fd < 0) continue;
    int rc = ::posix_spawn_file_actions_addinherit_np(actions, fd);
    // The posix_spawn calls return the error number instead of setting errno, so rc is what gets
    // reported.
    if (rc != 0) return Error::posix("posix_spawn_file_actions_addinherit_np", rc);
  }
  *flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
  return {};
#elif QUILLMARSH_HAVE_SPAWN_CLOSEFROM
  (void)flags;
  // Closes everything from the given number up: from 3 with nothing extra, from 4 when `also` is
  // 3. File actions run in the order they were added, so a dup2 from a higher descriptor has to be
  // added before this call.
  int rc = ::posix_spawn_file_actions_addclosefrom_np(
      actions, also == kFirstAfterStreams ? also + 1 : kFirstAfterStreams);
  if (rc != 0) return Error::posix("posix_spawn_file_actions_addclosefrom_np", rc);
  return {};
#else
  // Every descriptor the program opens itself is close-on-exec already,
  // and the caller's extra descriptor is made by a dup2 that clears the flag.
  (void)actions;
  (void)flags;
  return {};
#endif
}

Error socketPair(UniqueFd* a, UniqueFd* b) {
  int fds[2];
#if QUILLMARSH_HAVE_SOCK_CLOEXEC
  // Setting the flag as the sockets are made leaves no moment in which a child spawned by another
  // thread could inherit them.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return Error::fromErrno("socketpair");
  a->reset(fds[0]);
  b->reset(fds[1]);
#else
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return Error::fromErrno("socketpair");
  // Both ends get their owners before the steps that can still fail, so an early return below has
  // nothing to close.
  a->reset(fds[0]);
  b->reset(fds[1]);
  for (int fd : fds) {
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return Error::fromErrno("fcntl FD_CLOEXEC");
  }
#endif
#if QUILLMARSH_HAVE_SO_NOSIGPIPE
  // With this option, sending to a peer that has closed fails with EPIPE instead of raising
  // SIGPIPE.
  const int on = 1;
  for (int fd : fds) {
    if (::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on) != 0)
      return Error::fromErrno("SO_NOSIGPIPE");
  }
#endif
  return {};
}

ssize_t sendNoSignal(int fd, const void* data, size_t n) {
#if QUILLMARSH_HAVE_MSG_NOSIGNAL
  // The result is send's own: it may be less than n, and EINTR is not retried here, so the caller
  // has to handle both.
  return ::send(fd, data, n, MSG_NOSIGNAL);
#else
#if QUILLMARSH_HAVE_SO_NOSIGPIPE
  const int on = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
  return ::send(fd, data, n, 0);
#endif
}

UniqueFd openProcess(pid_t pid) {
#if QUILLMARSH_HAVE_PIDFD
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) return {};
  (void)::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  return UniqueFd(static_cast<int>(fd));
#else
  (void)pid;
  errno = ENOSYS;
  return {};
#endif
}

bool signalProcess(int process, int sig) {
#if QUILLMARSH_HAVE_PIDFD
  // `process` is a descriptor from openProcess, not a pid. The null siginfo makes the kernel fill
  // it in as kill would, and a sig of 0 only tests whether the process can be signalled.
  return ::syscall(SYS_pidfd_send_signal, process, sig, nullptr, 0) == 0;
#else
  (void)process;
  (void)sig;
  return false;
#endif
}

namespace {

// Closes every descriptor from `from` on but `keep` (above `from`): in a
// forked child, with async-signal-safe calls only.
void closeFrom(int from, int keep, long open_max) {
#if QUILLMARSH_HAVE_CLOSE_RANGE
  if ((keep <= from || ::syscall(SYS_close_range, from, keep - 1, 0) == 0) &&
      ::syscall(SYS_close_range, keep < from ? from : keep + 1, ~0U, 0) == 0)
    return;
#endif
  for (int fd = from; fd < open_max; ++fd) {
    if (fd != keep) (void)::close(fd);
  }
}

// Sets every signal this process handles back to its default, in a forked
// child (async-signal-safe calls only); what is ignored stays ignored.
void dropHandlers() {
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction was {};
    if (sig == SIGKILL || sig == SIGSTOP || ::sigaction(sig, nullptr, &was) != 0) continue;
    if (was.sa_handler == SIG_IGN || was.sa_handler == SIG_DFL) continue;
    struct sigaction def {};
    def.sa_handler = SIG_DFL;
    (void)::sigaction(sig, &def, nullptr);
  }
}

// The highest number a descriptor of this process may have, plus one.
long openMax() {
  const long limit = ::sysconf(_SC_OPEN_MAX);
  return limit > 0 && limit < (1L << 20) ? limit : (1L << 20);
}

}  // namespace

int forkWatcher(int keep, void (*body)(int keep, void* arg), void* arg, pid_t* pid) {
  const long open_max = openMax();
  sigset_t all, old;
  sigfillset(&all);
  (void)::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t child = ::fork();
  if (child == 0) {
    (void)::setpgid(0, 0);
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE}) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      (void)::sigaction(sig, &ignore, nullptr);
    }
    // Every other handler is this process's: none may run in the child.
    dropHandlers();
    closeFrom(0, keep, open_max);
    sigset_t none;
    sigemptyset(&none);
    (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
    body(keep, arg);
    ::_exit(0);
  }
  const int fork_errno = errno;
  (void)::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (child < 0) return fork_errno;
  *pid = child;
  return 0;
}

bool canTieToParent() { return QUILLMARSH_HAVE_PDEATHSIG != 0; }

namespace {

// The standard input of the releases this thread starts (ReleaseStdinScope).
thread_local int release_stdin = -1;

}  // namespace

ReleaseStdinScope::ReleaseStdinScope(int fd) : before_(release_stdin) { release_stdin = fd; }
ReleaseStdinScope::~ReleaseStdinScope() { release_stdin = before_; }
int releaseStdin() { return release_stdin; }

#if QUILLMARSH_HAVE_PDEATHSIG
namespace {

// The child's side of startTiedToParent, between its fork and its exec:
// only async-signal-safe calls. Never returns.
[[noreturn]] void becomeTiedChild(pid_t parent, const char* path, char* const argv[], char* const envp[],
                                  int health_fd, int devnull, int report, long open_max) {
  int err = 0;
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) err = errno;
  // The parent may have ended before the tie was made.
  if (err == 0 && ::getppid() != parent) ::_exit(127);
  if (err == 0 && ::setpgid(0, 0) != 0) err = errno;
  constexpr int kHealth = STDERR_FILENO + 1;
  if (err == 0 && health_fd >= 0) {
    if (health_fd == kHealth ? ::fcntl(kHealth, F_SETFD, 0) != 0 : ::dup2(health_fd, kHealth) < 0)
      err = errno;
  }
  if (err == 0 && ::dup2(devnull, STDIN_FILENO) < 0) err = errno;
  if (err == 0) {
    closeFrom(health_fd >= 0 ? kHealth + 1 : kHealth, report, open_max);
    // The handlers are this process's: none runs in the child, whatever
    // arrives before the exec; what is ignored stays ignored, as with
    // posix_spawn.
    dropHandlers();
    sigset_t none;
    sigemptyset(&none);
    (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(path, argv, envp);
    err = errno;
  }
  (void)!::write(report, &err, sizeof err);
  ::_exit(127);
}

}  // namespace
#endif

int startTiedToParent(const char* path, char* const argv[], char* const envp[], int health_fd, pid_t* pid) {
#if QUILLMARSH_HAVE_PDEATHSIG
  // Above the descriptors the child moves into place, so that none of
  // those moves lands on them.
  constexpr int kAbove = 10;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  UniqueFd read_end(fds[0]);
  UniqueFd report(::fcntl(fds[1], F_DUPFD_CLOEXEC, kAbove));
  ::close(fds[1]);
  // The release's standard input: the one handed to it, or the null device.
  const int given = releaseStdin();
  const UniqueFd null_fd(given >= 0 ? -1 : ::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const UniqueFd devnull(given >= 0        ? ::fcntl(given, F_DUPFD_CLOEXEC, kAbove)
                         : null_fd.valid() ? ::fcntl(null_fd.get(), F_DUPFD_CLOEXEC, kAbove)
                                           : -1);
  if (!report.valid() || !devnull.valid()) return errno != 0 ? errno : EMFILE;
  const long open_max = openMax();
  const pid_t parent = ::getpid();
  // No handler of this process's may run in the child before it has
  // reset them: every signal is held across the fork.
  sigset_t all, old;
  sigfillset(&all);
  (void)::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t child = ::fork();
  if (child == 0) becomeTiedChild(parent, path, argv, envp, health_fd, devnull.get(), report.get(), open_max);
  const int fork_errno = errno;
  (void)::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (child < 0) return fork_errno;
  report.reset();
  int err = 0;
  ssize_t n;
  while ((n = ::read(read_end.get(), &err, sizeof err)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof err)) {
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return err != 0 ? err : ECHILD;
  }
  *pid = child;
  return 0;
#else
  (void)path;
  (void)argv;
  (void)envp;
  (void)health_fd;
  (void)pid;
  return ENOSYS;
#endif
}

void untieFromParent() {
#if QUILLMARSH_HAVE_PDEATHSIG
  (void)::prctl(PR_SET_PDEATHSIG, 0);
#endif
}

void nameAsArgumentZero() {
#if QUILLMARSH_HAVE_PR_SET_NAME
  const UniqueFd fd(::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return;
  char buf[4096];
  const ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
  if (n <= 0) return;
  buf[n] = '\0';
  const std::string zero(buf);  // up to its NUL
  const size_t slash = zero.rfind('/');
  const std::string name = slash == std::string::npos ? zero : zero.substr(slash + 1);
  if (!name.empty()) (void)::prctl(PR_SET_NAME, name.c_str());
#endif
}

bool isRunningImage(int fd) {
#if QUILLMARSH_HAVE_PROC_EXE
  struct stat mine {};
  struct stat other {};
  // Inode numbers repeat across file systems, so the device must match too. An identical copy of
  // the program is another inode and gives false.
  return ::stat("/proc/self/exe", &mine) == 0 && ::fstat(fd, &other) == 0 && mine.st_dev == other.st_dev &&
         mine.st_ino == other.st_ino;
#else
  (void)fd;
  return false;
#endif
}

std::string ownProgramFile() {
#if QUILLMARSH_HAVE_PROC_EXE
  char path[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path);
  // readlink adds no terminator and cuts a long path silently, so a result that fills the buffer
  // counts as cut, and the string is built from the length.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof path) return {};
  return {path, static_cast<size_t>(n)};
#elif QUILLMARSH_HAVE_NS_EXECUTABLE_PATH
  char path[PATH_MAX];
  std::uint32_t size = sizeof path;
  if (::_NSGetExecutablePath(path, &size) != 0) return {};
  return path;
#else
  return {};
#endif
}

std::string hostName() {
  char name[256] = {};
  // The last byte is held back and stays zero, so the name is terminated even if gethostname cuts
  // it without a terminator.
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

std::string machineId() {
#if QUILLMARSH_HAVE_GETHOSTUUID
  unsigned char id[16] = {};
  const timespec wait{0, 0};
  if (::gethostuuid(id, &wait) != 0) return {};
  return hexOf(id, sizeof id);
#else
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    const UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) continue;
    char buf[128];
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n <= 0) continue;
    const std::string_view text = trimEnd(std::string_view(buf, static_cast<size_t>(n)), "\n\r ");
    if (!text.empty()) return std::string(text);
  }
  return {};
#endif
}

std::string userStateHome() {
  // An unset variable is null and an empty one starts with its terminator, so both fail here just
  // as a relative path does.
  const auto absolute = [](const char* v) { return v != nullptr && v[0] == '/'; };
#if !QUILLMARSH_HAVE_APPLICATION_SUPPORT
  // XDG: a relative value is not a base directory, and is ignored.
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); absolute(xdg)) return xdg;
#endif
  const char* home = std::getenv("HOME");
  if (!absolute(home)) return {};
#if QUILLMARSH_HAVE_APPLICATION_SUPPORT
  return std::string(home) + "/Library/Application Support";
#else
  return std::string(home) + "/.local/state";
#endif
}

PackageRoots packageRoots() {
  PackageRoots roots;
  const auto absolute = [](const char* v) { return v != nullptr && v[0] == '/'; };
#if !QUILLMARSH_HAVE_APPLICATION_SUPPORT
  roots.dpkg_info = "/var/lib/dpkg/info";
  roots.rpm = {"/usr/bin/rpm", "/bin/rpm"};
  roots.snap = {"/snap", "/var/lib/snapd/snap"};
  roots.flatpak = {"/var/lib/flatpak"};
  if (const char* data = std::getenv("XDG_DATA_HOME"); absolute(data)) {
    roots.flatpak.push_back(std::string(data) + "/flatpak");
  } else if (const char* home = std::getenv("HOME"); absolute(home)) {
    roots.flatpak.push_back(std::string(home) + "/.local/share/flatpak");
  }
#endif
  if (const char* snap = std::getenv("SNAP"); absolute(snap)) {
    roots.snap_self = snap;
    if (const char* name = std::getenv("SNAP_NAME"); name != nullptr) roots.snap_name = name;
  }
  if (const char* id = std::getenv("FLATPAK_ID"); id != nullptr) roots.flatpak_id = id;
  return roots;
}

}  // namespace quillmarsh::platform
