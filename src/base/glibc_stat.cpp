// stat and its kin for a program linked against glibc before 2.33 by Zig
// 0.11.0. Such a glibc keeps these functions out of libc.so (in its
// libc_nonshared.a), and Zig's copy of them sets an errno of its own: a
// failed stat left the program's errno as it was, so that ENOENT read as
// whatever an earlier call had left. These call the entry points libc.so
// has for them, which set the program's errno. Built only into such
// builds (cmake/toolchains/zig.cmake); every other build takes its C
// library's own.
#include <fcntl.h>
#include <sys/stat.h>

// The layout of struct stat these entry points are asked for: the one
// this system's headers declare (_STAT_VER of glibc before 2.33).
#ifndef QUILLMARSH_STAT_VER
#error "QUILLMARSH_STAT_VER: the stat layout version of the target, set by cmake/core.cmake"
#endif

extern "C" {
int __xstat(int version, const char* path, struct stat* buf);
int __lxstat(int version, const char* path, struct stat* buf);
int __fxstat(int version, int fd, struct stat* buf);
int __fxstatat(int version, int dirfd, const char* path, struct stat* buf, int flags);
int __xstat64(int version, const char* path, struct stat64* buf);
int __lxstat64(int version, const char* path, struct stat64* buf);
int __fxstat64(int version, int fd, struct stat64* buf);
int __fxstatat64(int version, int dirfd, const char* path, struct stat64* buf, int flags);

int stat(const char* path, struct stat* buf) noexcept { return __xstat(QUILLMARSH_STAT_VER, path, buf); }
int lstat(const char* path, struct stat* buf) noexcept { return __lxstat(QUILLMARSH_STAT_VER, path, buf); }
int fstat(int fd, struct stat* buf) noexcept { return __fxstat(QUILLMARSH_STAT_VER, fd, buf); }
int fstatat(int dirfd, const char* path, struct stat* buf, int flags) noexcept {
  return __fxstatat(QUILLMARSH_STAT_VER, dirfd, path, buf, flags);
}
int stat64(const char* path, struct stat64* buf) noexcept {
  return __xstat64(QUILLMARSH_STAT_VER, path, buf);
}
int lstat64(const char* path, struct stat64* buf) noexcept {
  return __lxstat64(QUILLMARSH_STAT_VER, path, buf);
}
int fstat64(int fd, struct stat64* buf) noexcept { return __fxstat64(QUILLMARSH_STAT_VER, fd, buf); }
int fstatat64(int dirfd, const char* path, struct stat64* buf, int flags) noexcept {
  return __fxstatat64(QUILLMARSH_STAT_VER, dirfd, path, buf, flags);
}
}
