#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "base/fd.hpp"
#include "base/tree/platform_tree.hpp"

namespace quillmarsh::platform {

Error copyFileBytes(int from, int to) {
  std::vector<char> buf(std::size_t{1} << 17);
  off_t at = 0;
  for (;;) {
    const ssize_t n = ::pread(from, buf.data(), buf.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::fromErrno("read a file to copy");
    if (n == 0) return {};
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(to, buf.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return Error::fromErrno("write a copied file");
      done += w;
    }
    at += n;
  }
}

Error copyFileAt(int from, int dirfd, const char* name) {
  UniqueFd to(::openat(dirfd, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!to.valid()) return Error::fromErrno("create a file to copy into");
  Error err = copyFileBytes(from, to.get());
  if (!err.ok()) (void)::unlinkat(dirfd, name, 0);
  return err;
}

int exchangeByRenames(int dirfd, const char* a, const char* b, const char* spare) {
  if (::renameat(dirfd, b, dirfd, spare) != 0) return errno;
  // From here until the next rename, nothing is at `b`.
  if (::renameat(dirfd, a, dirfd, b) != 0) {
    const int e = errno;
    (void)::renameat(dirfd, spare, dirfd, b);
    return e;
  }
  if (::renameat(dirfd, spare, dirfd, a) != 0) {
    const int e = errno;
    (void)::renameat(dirfd, b, dirfd, a);
    (void)::renameat(dirfd, spare, dirfd, b);
    return e;
  }
  return 0;
}

Error exchangeAt(int dirfd, const char* a, const char* b, const char* spare) {
  const int e = exchangeNow(dirfd, a, b, spare);
  return e == 0 ? Error() : Error::posix("exchange two folders", e);
}

}  // namespace quillmarsh::platform
