#pragma once

// The few things that differ between the systems the program runs on. Each
// is chosen once, when CMake configures the build; callers see one interface.
// Every function here may be called from any thread.

#include <spawn.h>
#include <sys/types.h>

#include <string>

#include "base/fd.hpp"
#include "quillmarsh/error.hpp"

namespace quillmarsh::platform {

// Flushes the file's data and metadata to stable storage; on systems whose
// fsync stops at the drive's cache (macOS), through that cache as well.
Error syncFile(int fd);

// Asks the system to start writing [offset, offset + length) of `fd` to disk
// now, without waiting, so that a later syncFile has little left to do. Does
// nothing where the system has no such call; never fails.
void startWriteback(int fd, off_t offset, off_t length);

// Opens a new regular file without a name in directory `dirfd`, for reading
// and writing, close-on-exec, with mode 0666 less the umask. If the process
// dies, the file vanishes with it. Fails where the system or the file system
// cannot do this; callers then fall back to a named file.
Error openUnnamed(int dirfd, UniqueFd* out);

// Gives the unnamed file `fd` (from openUnnamed) the name `name` in `dirfd`.
// Fails with EEXIST when the name is taken.
Error linkUnnamed(int fd, int dirfd, const char* name);

// Arranges that a child started with `actions` and `attr` inherits no
// descriptor but its standard streams and, when `also` is 3, descriptor 3
// (which the caller's actions make), whatever close-on-exec flags the
// process's descriptors carry. `flags` are the attribute flags the caller
// will set; this may add to them.
Error inheritOnlyStandardStreams(posix_spawn_file_actions_t* actions, short* flags, int also = -1);

// This machine's identity as the system keeps it: the host UUID
// (gethostuuid) on macOS, /etc/machine-id (or D-Bus's copy of it) on
// Linux; empty where there is none. Never fails.
std::string machineId();

}  // namespace quillmarsh::platform
