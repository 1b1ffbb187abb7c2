// The test program's own fsync(2), standing in for the C library's, so that
// a test can make a directory's flush fail (DirectoryFlushFault): a
// definition in the program takes the place of the library's for every call
// made in the program, the core library's among them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "support.hpp"

#if defined(__linux__)
#include <sys/syscall.h>
#endif

namespace {

std::atomic<bool> directory_flush_fails{false};

}  // namespace

#if defined(__linux__)
extern "C" int fsync(int fd) {
  struct stat st {};
  if (directory_flush_fails.load() && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    errno = EIO;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}
#endif

namespace qmtest {

DirectoryFlushFault::DirectoryFlushFault() { directory_flush_fails = true; }

DirectoryFlushFault::~DirectoryFlushFault() { directory_flush_fails = false; }

bool DirectoryFlushFault::takes() const {
  const int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool failed = ::fsync(fd) != 0 && errno == EIO;
  ::close(fd);
  return failed;
}

}  // namespace qmtest
