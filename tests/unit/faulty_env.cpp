#include "faulty_env.hpp"

#include <cerrno>

namespace qmtest {

ssize_t FaultyEnv::write(int fd, const void* data, size_t n) {
  const int nth = ++writes;
  const int from = full_from_write.load();
  if (from > 0 && nth >= from) {
    errno = ENOSPC;
    return -1;
  }
  return EnvWrapper::write(fd, data, n);
}

int FaultyEnv::renameAt(int from_dir, const char* from, int to_dir, const char* to) {
  const int rc = EnvWrapper::renameAt(from_dir, from, to_dir, to);
  if (rc == 0) {
    ++renames;
    renamed_ = true;
  }
  return rc;
}

quillmarsh::Error FaultyEnv::syncFile(int fd) {
  ++flushes;
  return EnvWrapper::syncFile(fd);
}

quillmarsh::Error FaultyEnv::syncFolder(int dir) {
  ++flushes;
  if (folder_flush_fails.load() && renamed_.exchange(false)) {
    ++failed_flushes;
    return quillmarsh::Error::posix("fsync of the folder", EIO);
  }
  return EnvWrapper::syncFolder(dir);
}

quillmarsh::Error FaultyEnv::socketPair(quillmarsh::UniqueFd* a, quillmarsh::UniqueFd* b) {
  if (const int e = socket_pair_error.load(); e != 0) return quillmarsh::Error::posix("socketpair", e);
  return EnvWrapper::socketPair(a, b);
}

int FaultyEnv::spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                     const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
  ++starts;
  if (const int e = start_error.load(); e != 0) return e;
  return EnvWrapper::spawn(pid, path, actions, attr, argv, envp);
}

int FaultyEnv::startTied(const char* path, char* const argv[], char* const envp[], int health_fd,
                         pid_t* pid) {
  ++starts;
  if (const int e = start_error.load(); e != 0) return e;
  return EnvWrapper::startTied(path, argv, envp, health_fd, pid);
}

int FaultyEnv::exec(const char* path, char* const argv[], char* const envp[]) {
  ++starts;
  if (const int e = start_error.load(); e != 0) return e;
  return EnvWrapper::exec(path, argv, envp);
}

}  // namespace qmtest
