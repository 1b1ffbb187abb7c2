/*
 * Hands file and process calls straight to the system or to the platform functions, and records
 * which Env each thread uses. An EnvScope swaps a per-thread pointer that currentEnv reads, and
 * its destructor puts the earlier value back.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/env.hpp"
#include "base/platform.hpp"

namespace quillmarsh {
namespace {

class PosixEnv : public Env {
 public:
  // The leading :: matters: a plain open would find this member and call itself without end.
  int open(const char* path, int flags, mode_t mode) override { return ::open(path, flags, mode); }
  int openAt(int dir, const char* name, int flags, mode_t mode) override {
    return ::openat(dir, name, flags, mode);
  }
  ssize_t write(int fd, const void* data, size_t n) override { return ::write(fd, data, n); }
  int fstat(int fd, struct stat* st) override { return ::fstat(fd, st); }
  int fstatAt(int dir, const char* name, struct stat* st, int flags) override {
    return ::fstatat(dir, name, st, flags);
  }
  int renameAt(int from_dir, const char* from, int to_dir, const char* to) override {
    return ::renameat(from_dir, from, to_dir, to);
  }
  int unlinkAt(int dir, const char* name, int flags) override { return ::unlinkat(dir, name, flags); }
  Error syncFile(int fd) override { return platform::syncFile(fd); }
  Error syncFolder(int dir) override { return platform::syncFile(dir); }
  Error socketPair(UniqueFd* a, UniqueFd* b) override { return platform::socketPair(a, b); }
  int spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
            const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) override {
    return ::posix_spawn(pid, path, actions, attr, argv, envp);
  }
  int startTied(const char* path, char* const argv[], char* const envp[], int health_fd,
                pid_t* pid) override {
    return platform::startTiedToParent(path, argv, envp, health_fd, pid);
  }
  // execve comes back only on failure, so errno is read at once, before another call can change
  // it.
  int exec(const char* path, char* const argv[], char* const envp[]) override {
    ::execve(path, argv, envp);
    return errno;
  }
};

// Null means no scope is in force. A new thread starts at null and does not inherit its creator's
// Env.
thread_local Env* in_force = nullptr;

}  // namespace

Env& realEnv() {
  static PosixEnv env;
  return env;
}

Env& currentEnv() { return in_force != nullptr ? *in_force : realEnv(); }

// Saves the old pointer before overwriting it, so scopes nest but must end in reverse order:
// inside A, B saves &A, and A saved null.
EnvScope::EnvScope(Env& env) : before_(in_force) { in_force = &env; }

EnvScope::~EnvScope() { in_force = before_; }

}  // namespace quillmarsh
