#pragma once

// The durable write, once: bytes written whole, a file renamed over
// another in one step and its folder flushed, so that a crash leaves
// either the old content or the whole new one. The staged build
// (install/replace.cpp) and the copy's state file (trust/state.cpp) both
// write this way. Any thread; each call on what the caller holds.

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/env.hpp"
#include "quillmarsh/error.hpp"

namespace quillmarsh {

// Writes all `n` bytes to `fd` through `env`, a write cut short by a
// signal taken up again. Fails with the write's errno (ENOSPC, EIO, ...),
// named by `what`; what was written before stays.
Error writeFully(Env& env, int fd, const void* data, size_t n, const std::string& what);

// Renames `from` over `to`, both in the open folder `dir`, then flushes the
// folder. A failed rename is the error and changes nothing. Once renamed,
// `to` holds the new file whatever follows: a flush that fails then (other
// than EINVAL or ENOTSUP, a file system that cannot flush a folder) goes
// to *unflushed, and the call succeeds; with `unflushed` null it is the
// error. Sets *unflushed (null: not asked) to success first. `shown`
// names `to` in errors.
Error renameDurably(Env& env, int dir, const std::string& from, const std::string& to,
                    const std::string& shown, Error* unflushed = nullptr);

// Makes the whole of `data` the content of the file `name` in the open
// folder `dir`: a file staged beside it (`name` + ".tmp", one left over
// replaced, never through a link), given `mode`, written, flushed, then
// renameDurably over `name` (a link there is replaced, never followed).
// On failure `name` is as it was and the staged file is gone. `shown` is
// the folder's path, for errors.
Error writeFileDurably(Env& env, int dir, const std::string& name, std::string_view data, mode_t mode,
                       const std::string& shown);

}  // namespace quillmarsh
