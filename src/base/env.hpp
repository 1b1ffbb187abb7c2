#pragma once

// The calls the library makes on files and processes, behind one
// interface: the real one by default, another where a test makes one of
// them fail (a full disk, a folder whose flush fails, no descriptor left,
// a start that fails) without a disk, a limit or a program of its own to
// do it. It sits above the platform seam (platform.hpp), which still says
// where systems differ: the real Env calls it.
//
// Each call returns as the system call it stands for does: -1 (or, where
// said, the errno value itself) with errno set. Nothing throws.

#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

#include "base/fd.hpp"
#include "quillmarsh/error.hpp"

namespace quillmarsh {

class Env {
 public:
  virtual ~Env() = default;

  // Files.
  virtual int open(const char* path, int flags, mode_t mode) = 0;
  virtual int openAt(int dir, const char* name, int flags, mode_t mode) = 0;
  virtual ssize_t write(int fd, const void* data, size_t n) = 0;
  virtual int fstat(int fd, struct stat* st) = 0;
  virtual int fstatAt(int dir, const char* name, struct stat* st, int flags) = 0;
  virtual int renameAt(int from_dir, const char* from, int to_dir, const char* to) = 0;
  virtual int unlinkAt(int dir, const char* name, int flags) = 0;
  // A file's data and metadata to stable storage (platform::syncFile).
  virtual Error syncFile(int fd) = 0;
  // The same for an open folder, so that the names made, renamed or
  // removed in it last: what makes a rename durable.
  virtual Error syncFolder(int dir) = 0;

  // Processes.
  // A connected pair of stream sockets (platform::socketPair): the health
  // channel of a release on probation.
  virtual Error socketPair(UniqueFd* a, UniqueFd* b) = 0;
  // posix_spawn: 0, or the errno value.
  virtual int spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                    const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) = 0;
  // platform::startTiedToParent: 0, or the errno value (ENOSYS where the
  // system cannot).
  virtual int startTied(const char* path, char* const argv[], char* const envp[], int health_fd,
                        pid_t* pid) = 0;
  // execve: returns only when it failed, with the errno value.
  virtual int exec(const char* path, char* const argv[], char* const envp[]) = 0;
};

// Every call handed on to another Env, borrowed, which must outlive this
// one: the base of an Env that changes a few calls and keeps the rest.
class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(Env& target) : target_(target) {}

  int open(const char* path, int flags, mode_t mode) override { return target_.open(path, flags, mode); }
  int openAt(int dir, const char* name, int flags, mode_t mode) override {
    return target_.openAt(dir, name, flags, mode);
  }
  ssize_t write(int fd, const void* data, size_t n) override { return target_.write(fd, data, n); }
  int fstat(int fd, struct stat* st) override { return target_.fstat(fd, st); }
  int fstatAt(int dir, const char* name, struct stat* st, int flags) override {
    return target_.fstatAt(dir, name, st, flags);
  }
  int renameAt(int from_dir, const char* from, int to_dir, const char* to) override {
    return target_.renameAt(from_dir, from, to_dir, to);
  }
  int unlinkAt(int dir, const char* name, int flags) override { return target_.unlinkAt(dir, name, flags); }
  Error syncFile(int fd) override { return target_.syncFile(fd); }
  Error syncFolder(int dir) override { return target_.syncFolder(dir); }
  Error socketPair(UniqueFd* a, UniqueFd* b) override { return target_.socketPair(a, b); }
  int spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
            const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) override {
    return target_.spawn(pid, path, actions, attr, argv, envp);
  }
  int startTied(const char* path, char* const argv[], char* const envp[], int health_fd,
                pid_t* pid) override {
    return target_.startTied(path, argv, envp, health_fd, pid);
  }
  int exec(const char* path, char* const argv[], char* const envp[]) override {
    return target_.exec(path, argv, envp);
  }

 private:
  Env& target_;
};

// The system's own calls. Lives as long as the process; any thread.
Env& realEnv();

// The Env the calling thread's work goes through: the one the innermost
// EnvScope of this thread put in force, else realEnv(). What is made on a
// thread and used on others (a staged file, whose bytes a worker writes)
// keeps the one it was made with.
Env& currentEnv();

// Puts `env`, borrowed, in force on this thread (currentEnv) for this
// object's life; the one before it is back afterwards. The check cycle
// makes one for its run, so that all it calls, the download's staging
// among them, goes through the cycle's Env. Not movable; the thread that
// made it destroys it.
class EnvScope {
 public:
  explicit EnvScope(Env& env);
  ~EnvScope();
  EnvScope(const EnvScope&) = delete;
  EnvScope& operator=(const EnvScope&) = delete;

 private:
  Env* before_;
};

}  // namespace quillmarsh
