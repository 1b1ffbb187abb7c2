#include "base/durable.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace quillmarsh {

Error writeFully(Env& env, int fd, const void* data, size_t n, const std::string& what) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = env.write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno("write " + what);
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

Error renameDurably(Env& env, int dir, const std::string& from, const std::string& to,
                    const std::string& shown, Error* unflushed) {
  if (unflushed != nullptr) *unflushed = {};
  if (env.renameAt(dir, from.c_str(), dir, to.c_str()) != 0) return Error::fromErrno("rename over " + shown);
  // The rename is only durable once the folder is; some file systems
  // cannot flush a folder and say so with EINVAL.
  if (Error e = env.syncFolder(dir); !e.ok() && e.code() != EINVAL && e.code() != ENOTSUP) {
    if (unflushed == nullptr) return e;
    *unflushed = std::move(e);
  }
  return {};
}

Error writeFileDurably(Env& env, int dir, const std::string& name, std::string_view data, mode_t mode,
                       const std::string& shown) {
  const std::string staged = name + ".tmp";
  const std::string staged_path = shown + "/" + staged;
  if (env.unlinkAt(dir, staged.c_str(), 0) != 0 && errno != ENOENT)
    return Error::fromErrno("remove " + staged_path);
  {
    const UniqueFd fd(
        env.openAt(dir, staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd.valid()) return Error::fromErrno("create " + staged_path);
    // The mode exactly, whatever the umask.
    Error e = ::fchmod(fd.get(), mode) != 0
                  ? Error::fromErrno("set the mode of " + staged_path)
                  : writeFully(env, fd.get(), data.data(), data.size(), staged_path);
    if (e.ok()) e = env.syncFile(fd.get());
    if (!e.ok()) {
      (void)env.unlinkAt(dir, staged.c_str(), 0);
      return e;
    }
  }
  if (Error e = renameDurably(env, dir, staged, name, shown + "/" + name); !e.ok()) {
    // Only a failed rename leaves the staged file; a failed flush left none.
    (void)env.unlinkAt(dir, staged.c_str(), 0);
    return e;
  }
  return {};
}

}  // namespace quillmarsh
