// Linux: a clone (FICLONE) where the filesystem shares blocks (btrfs, XFS),
// copy_file_range where it does not (which the kernel may still do without
// the bytes crossing into this process), a copy by reading as the last
// way; renameat2's RENAME_EXCHANGE for the exchange.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.hpp"
#include "base/platform.hpp"
#include "base/tree/platform_tree.hpp"

namespace quillmarsh::platform {
namespace {

// The bytes of `from` into `to` by copy_file_range; false where the
// filesystem or kernel does not offer it for these files (nothing copied
// then), *err set on another failure.
bool copyInKernel(int from, int to, Error* err) {
  struct stat st {};
  if (::fstat(from, &st) != 0) {
    *err = Error::fromErrno("read a file to copy");
    return true;
  }
  loff_t in = 0;
  loff_t out = 0;
  while (in < st.st_size) {
    const ssize_t n = ::copy_file_range(from, &in, to, &out, static_cast<size_t>(st.st_size - in), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && in == 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP))
      return false;
    if (n < 0) {
      *err = Error::fromErrno("copy a file");
      return true;
    }
    if (n == 0) break;  // the file shrank meanwhile: what the caller's digest tells
  }
  return true;
}

}  // namespace

Error cloneFileAt(int from, int dirfd, const char* name) {
  UniqueFd to(::openat(dirfd, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!to.valid()) return Error::fromErrno("create a file to clone into");
  Error err;
  if (::ioctl(to.get(), FICLONE, from) != 0 && !copyInKernel(from, to.get(), &err))
    err = copyFileBytes(from, to.get());
  if (!err.ok()) {
    (void)::unlinkat(dirfd, name, 0);
    return err;
  }
  // Its flush, later, then finds the bytes on their way to the disk.
  startWriteback(to.get(), 0, 0);
  return {};
}

int exchangeNow(int dirfd, const char* a, const char* b, const char* spare) {
  if (::syscall(SYS_renameat2, dirfd, a, dirfd, b, RENAME_EXCHANGE) == 0) return 0;
  // A kernel before 3.15, or a filesystem that cannot (some network ones).
  if (errno == ENOSYS || errno == EINVAL) return exchangeByRenames(dirfd, a, b, spare);
  return errno;
}

bool exchangesAtomically() { return true; }

}  // namespace quillmarsh::platform
