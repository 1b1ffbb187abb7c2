#pragma once

// An Env that fails where a test says, and is the real one elsewhere: a
// full disk, a folder whose flush fails, no descriptor for a socket pair,
// a start that fails, each without a disk, a limit or a program of the
// test's own.

#include <atomic>

#include "base/env.hpp"

namespace qmtest {

class FaultyEnv : public quillmarsh::EnvWrapper {
 public:
  FaultyEnv() : EnvWrapper(quillmarsh::realEnv()) {}

  // From the n-th write on (1: the first), every write fails with ENOSPC,
  // as a disk that filled up does; 0: none.
  std::atomic<int> full_from_write{0};
  // A folder's flush that follows a rename fails with EIO.
  std::atomic<bool> folder_flush_fails{false};
  // Each socket pair fails with this errno value (EMFILE); 0: none.
  std::atomic<int> socket_pair_error{0};
  // Each start (spawn, tied start, exec) fails with this errno value; 0: none.
  std::atomic<int> start_error{0};

  // What was asked of it so far.
  std::atomic<int> writes{0};
  std::atomic<int> renames{0};
  std::atomic<int> failed_flushes{0};
  std::atomic<int> flushes{0};  // of files and folders, failed or not
  std::atomic<int> starts{0};

  ssize_t write(int fd, const void* data, size_t n) override;
  int renameAt(int from_dir, const char* from, int to_dir, const char* to) override;
  quillmarsh::Error syncFile(int fd) override;
  quillmarsh::Error syncFolder(int dir) override;
  quillmarsh::Error socketPair(quillmarsh::UniqueFd* a, quillmarsh::UniqueFd* b) override;
  int spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
            const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) override;
  int startTied(const char* path, char* const argv[], char* const envp[], int health_fd, pid_t* pid) override;
  int exec(const char* path, char* const argv[], char* const envp[]) override;

 private:
  std::atomic<bool> renamed_{false};
};

}  // namespace qmtest
