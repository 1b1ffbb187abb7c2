// macOS: fclonefileat on APFS (the clone shares the blocks, and is what
// Finder's copy does), a copy by reading elsewhere (HFS+); renameatx_np's
// RENAME_SWAP for the exchange.
#include <fcntl.h>
#include <sys/attr.h>
#include <sys/clonefile.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/tree/platform_tree.hpp"

namespace quillmarsh::platform {

Error cloneFileAt(int from, int dirfd, const char* name) {
  if (::fclonefileat(from, dirfd, name, CLONE_NOOWNERCOPY) == 0) {
    (void)::fchmodat(dirfd, name, 0600, AT_SYMLINK_NOFOLLOW);
    return {};
  }
  if (errno != ENOTSUP && errno != EXDEV) return Error::fromErrno("clone a file");
  return copyFileAt(from, dirfd, name);
}

int exchangeNow(int dirfd, const char* a, const char* b, const char* spare) {
  if (::renameatx_np(dirfd, a, dirfd, b, RENAME_SWAP) == 0) return 0;
  // A filesystem without it (HFS+ has it; some network ones do not).
  if (errno == ENOTSUP) return exchangeByRenames(dirfd, a, b, spare);
  return errno;
}

bool exchangesAtomically() { return true; }

}  // namespace quillmarsh::platform
