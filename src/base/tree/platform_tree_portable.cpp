// A system with neither a clone nor an exchange of names (the portable
// build stands for it): a copy by reading, and three renames.
#include "base/tree/platform_tree.hpp"

namespace quillmarsh::platform {

Error cloneFileAt(int from, int dirfd, const char* name) { return copyFileAt(from, dirfd, name); }

int exchangeNow(int dirfd, const char* a, const char* b, const char* spare) {
  return exchangeByRenames(dirfd, a, b, spare);
}

bool exchangesAtomically() { return false; }

}  // namespace quillmarsh::platform
