#pragma once

// The platform seam's part for folder builds: a file's bytes shared with a
// new file where the filesystem can (a clone), and two folders' names
// exchanged in one step. One backend a system, chosen in CMake
// (cmake/platform.cmake, QUILLMARSH_TREE_BACKEND): platform_tree_linux.cpp
// (FICLONE, copy_file_range, renameat2's RENAME_EXCHANGE),
// platform_tree_darwin.cpp (fclonefileat, renameatx_np's RENAME_SWAP),
// platform_tree_portable.cpp (a copy, and renames); what they share in
// platform_tree_common.cpp.

#include "quillmarsh/error.hpp"

namespace quillmarsh::platform {

// Makes `name` in the folder `dirfd`, a new file (mode 0600, not flushed)
// holding the bytes of the open regular file `from`, shared with it where
// the filesystem can, copied where it cannot. Fails with the errno of the
// call that failed (EEXIST for a name in use); nothing is left on failure.
Error cloneFileAt(int from, int dirfd, const char* name);

// Exchanges the names `a` and `b` of two entries of the folder `dirfd`.
// In one step where the system and filesystem can (exchangesAtomically):
// every path that reaches either names one of them throughout. Otherwise
// three renames, through `spare`, a name in `dirfd` that is not in use:
// `b` to `spare`, `a` to `b`, `spare` to `a`, during which, for the time
// of one rename, nothing is at `b`. A failure in between puts back what
// it moved. Fails with the rename's errno.
Error exchangeAt(int dirfd, const char* a, const char* b, const char* spare);

// exchangeAt's calls alone, for a forked watcher (async-signal-safe: no
// allocation, no lock): 0, or the errno of the call that failed.
int exchangeNow(int dirfd, const char* a, const char* b, const char* spare);

// Whether this build's exchangeAt is one step where the filesystem allows.
bool exchangesAtomically();

// What the backends share. The bytes of `from`, from its start, appended
// to `to` by reading and writing; fails with the errno.
Error copyFileBytes(int from, int to);
// cloneFileAt's copy: `name` made in `dirfd` and the bytes copied into it.
Error copyFileAt(int from, int dirfd, const char* name);
// exchangeNow's three renames: 0, or the errno (async-signal-safe).
int exchangeByRenames(int dirfd, const char* a, const char* b, const char* spare);

}  // namespace quillmarsh::platform
