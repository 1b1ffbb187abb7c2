// The POSIX implementation of the platform seam, for Linux and macOS.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE 1  // O_TMPFILE, sync_file_range, closefrom for spawn
#endif

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/platform.hpp"
#include "config/platform_config.hpp"

namespace quillmarsh::platform {

Error syncFile(int fd) {
#if QUILLMARSH_HAVE_F_FULLFSYNC
  // Some file systems (network, FUSE) refuse F_FULLFSYNC; fsync is the best
  // they offer, and it follows.
  if (::fcntl(fd, F_FULLFSYNC) == 0) return {};
#endif
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return Error::fromErrno("fsync");
  }
  return {};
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
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, proc.c_str(), dirfd, name, AT_SYMLINK_FOLLOW) == 0) return {};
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
  if (also != -1 && also != 3) return Error::posix("inherit a descriptor other than 3", EINVAL);
#if QUILLMARSH_HAVE_SPAWN_CLOEXEC_DEFAULT
  // Closes every descriptor not named in the file actions, so standard
  // output and error are named here; standard input is the caller's.
  for (int fd : {STDOUT_FILENO, STDERR_FILENO, also}) {
    if (fd < 0) continue;
    int rc = ::posix_spawn_file_actions_addinherit_np(actions, fd);
    if (rc != 0) return Error::posix("posix_spawn_file_actions_addinherit_np", rc);
  }
  *flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
  return {};
#elif QUILLMARSH_HAVE_SPAWN_CLOSEFROM
  (void)flags;
  int rc = ::posix_spawn_file_actions_addclosefrom_np(actions, also == 3 ? 4 : 3);
  if (rc != 0) return Error::posix("posix_spawn_file_actions_addclosefrom_np", rc);
  return {};
#else
  // Every descriptor the program opens itself is close-on-exec already,
  // and the caller's descriptor 3 is made by a dup2 that clears the flag.
  (void)actions;
  (void)flags;
  return {};
#endif
}

std::string machineId() {
#if QUILLMARSH_HAVE_GETHOSTUUID
  unsigned char id[16] = {};
  const timespec wait{0, 0};
  if (::gethostuuid(id, &wait) != 0) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned char b : id) {
    text += kHex[b >> 4];
    text += kHex[b & 15];
  }
  return text;
#else
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    const UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) continue;
    char buf[128];
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n <= 0) continue;
    std::string text(buf, static_cast<size_t>(n));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
      text.pop_back();
    if (!text.empty()) return text;
  }
  return {};
#endif
}

}  // namespace quillmarsh::platform
