#include "updater/install/replace.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/durable.hpp"
#include "base/platform.hpp"
#include "base/text.hpp"

namespace quillmarsh {
namespace {

// Ask for writeback each time this much has been appended, so the final
// flush finds little left and the disk works while the network does.
constexpr off_t kWritebackChunk = 8 << 20;
constexpr int kMaxLinks = 40;
constexpr int kMaxNameTries = 100;
// The piece of a file compared at a time.
constexpr size_t kCompareChunk = size_t{64} * 1024;

void splitPath(const std::string& path, std::string* dir, std::string* base) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    *dir = std::string(1, '.');
    *base = path;
    return;
  }
  *dir = std::string(path, 0, slash == 0 ? 1 : slash);  // "/x" lives in "/"
  *base = std::string(path, slash + 1);
}

// A name beside the target that no other writer picks: the process id and
// a per-process counter, checked by O_EXCL or link's EEXIST.
std::string tempPrefix(const std::string& base) { return "." + base + ".new-"; }

std::string tempName(const std::string& base) {
  static std::atomic<unsigned> counter{0};
  return tempPrefix(base) + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
}

// Whether `name` is a staged file's name beside `base`: the prefix, then
// a process id and a counter, both decimal.
bool isStagedName(std::string_view name, const std::string& base) {
  const std::string prefix = tempPrefix(base);
  if (name.substr(0, prefix.size()) != prefix) return false;
  const std::string_view rest = name.substr(prefix.size());
  const size_t dash = rest.find('-');
  const auto digits = [](std::string_view v) { return v.size() <= 20 && isDigits(v); };
  return dash != std::string_view::npos && digits(rest.substr(0, dash)) && digits(rest.substr(dash + 1));
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the name `name` in `dirfd` still refers to the open file `fd`.
bool stillNamed(int dirfd, const char* name, int fd) {
  struct stat named {};
  struct stat open {};
  return ::fstatat(dirfd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &open) == 0 &&
         sameFile(named, open);
}

// Takes the shared lock that marks a staged file as its owner's for as
// long as `fd` (or a descriptor it is handed to) is open; refused when a
// sweep holds the file (below), which is then removing it. On a file
// system without locks, taken as held: no sweep gets a lock there either.
bool holdStaged(int fd) {
  while (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
    if (errno != EINTR) return errno != EWOULDBLOCK;
  }
  return true;
}

// Removes the staged files beside `base` in `dir` that no live process
// holds: each one's owner holds a shared lock on it from its creation to
// its end (holdStaged), which goes with the owner however it ends, so a
// file whose exclusive lock this process gets is nobody's. A live
// process's file, this process's own among them, is never removed.
void removeLeftovers(int dirfd, const std::string& base) {
  int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return;
  }
  while (dirent* e = ::readdir(d)) {
    if (!isStagedName(e->d_name, base)) continue;
    const UniqueFd file(::openat(dirfd, e->d_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat st {};
    if (!file.valid() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) continue;
    // Held now: no owner can take it from here on, nor has one that is
    // still to check its name (StagedFile::create).
    if (stillNamed(dirfd, e->d_name, file.get())) (void)::unlinkat(dirfd, e->d_name, 0);
  }
  ::closedir(d);
}

}  // namespace

void sweepStaged(const std::string& path) {
  std::string target, dir, base;
  if (path.empty() || !followLinks(path, &target).ok()) return;
  splitPath(target, &dir, &base);
  if (base.empty() || base == "." || base == "..") return;
  const UniqueFd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirfd.valid()) removeLeftovers(dirfd.get(), base);
}

Error followLinks(const std::string& path, std::string* out) {
  std::string current = path;
  for (int hops = 0; hops <= kMaxLinks; ++hops) {
    struct stat st;
    if (::lstat(current.c_str(), &st) != 0) {
      if (errno == ENOENT) break;
      return Error::fromErrno("lstat " + current);
    }
    if (!S_ISLNK(st.st_mode)) break;
    if (hops == kMaxLinks) return Error::posix("follow links at " + path, ELOOP);
    std::vector<char> buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
    ssize_t n = ::readlink(current.c_str(), buf.data(), buf.size());
    if (n < 0) return Error::fromErrno("readlink " + current);
    if (static_cast<size_t>(n) >= buf.size()) return Error::posix("readlink " + current, ENAMETOOLONG);
    std::string link(buf.data(), static_cast<size_t>(n));
    if (link.empty()) return Error::posix("readlink " + current, ENOENT);
    if (link[0] == '/') {
      current = link;
    } else {
      std::string dir, base;
      splitPath(current, &dir, &base);
      current = dir + "/" + link;
    }
  }
  *out = current;
  return {};
}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
  if (this != &other) {
    discard();
    env_ = other.env_;
    dir_ = std::move(other.dir_);
    fd_ = std::move(other.fd_);
    lock_ = std::move(other.lock_);
    target_ = std::move(other.target_);
    dir_path_ = std::move(other.dir_path_);
    base_ = std::move(other.base_);
    temp_ = std::move(other.temp_);
    other.temp_.clear();
    target_exists_ = other.target_exists_;
    stamp_ = other.stamp_;
    uid_ = other.uid_;
    gid_ = other.gid_;
    mode_ = other.mode_;
    written_ = other.written_;
    writeback_from_ = other.writeback_from_;
    flush_ = other.flush_;
    sealed_ = other.sealed_;
  }
  return *this;
}

StagedFile::~StagedFile() { discard(); }

void StagedFile::discard() {
  fd_.reset();
  if (!temp_.empty() && dir_.valid()) (void)env_->unlinkAt(dir_.get(), temp_.c_str(), 0);
  temp_.clear();
  lock_.reset();  // only once the name is gone
}

Error StagedFile::create(const std::string& path, StagedFile* out, Env& env, Flush flush) {
  if (path.empty()) return Error::posix("replace empty path", ENOENT);
  StagedFile f;
  f.env_ = &env;
  f.flush_ = flush;
  Error err = followLinks(path, &f.target_);
  if (!err.ok()) return err;
  std::string& dir = f.dir_path_;
  splitPath(f.target_, &dir, &f.base_);
  if (f.base_.empty() || f.base_ == "." || f.base_ == "..") {
    return Error::posix("replace " + f.target_, EISDIR);
  }

  f.dir_.reset(env.open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (!f.dir_.valid()) return Error::fromErrno("open directory " + dir);

  removeLeftovers(f.dir_.get(), f.base_);

  struct stat st;
  if (env.fstatAt(f.dir_.get(), f.base_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode)) return Error::posix("replace " + f.target_, EISDIR);
    if (!S_ISREG(st.st_mode)) return Error::posix("replace " + f.target_, EINVAL);
    f.target_exists_ = true;
    f.stamp_ = platform::fileStamp(st);
    f.uid_ = st.st_uid;
    f.gid_ = st.st_gid;
    f.mode_ = st.st_mode & 07777;
  } else if (errno != ENOENT) {
    return Error::fromErrno("stat " + f.target_);
  }

  // An unnamed file cannot outlive the process; fall back to a named one
  // where the system or file system has no such thing.
  // Either way it is held (holdStaged) from the moment it can be seen.
  if (platform::openUnnamed(f.dir_.get(), &f.fd_).ok()) {
    if (!holdStaged(f.fd_.get())) return Error::fromErrno("lock file beside " + f.target_);
  } else {
    for (int i = 0; i < kMaxNameTries; ++i) {
      std::string name = tempName(f.base_);
      UniqueFd fd(env.openAt(f.dir_.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
      if (!fd.valid()) {
        if (errno != EEXIST) return Error::fromErrno("create file beside " + f.target_);
        continue;
      }
      // A sweep may have found it between its creation and its lock, and
      // holds it, or has removed it: another name, then.
      if (!holdStaged(fd.get()) || !stillNamed(f.dir_.get(), name.c_str(), fd.get())) continue;
      f.fd_ = std::move(fd);
      f.temp_ = std::move(name);
      break;
    }
    if (!f.fd_.valid()) return Error::posix("create file beside " + f.target_, EEXIST);
  }
  *out = std::move(f);
  return {};
}

Error StagedFile::append(const void* data, size_t n) {
  if (Error e = writeFully(*env_, fd_.get(), data, n, "beside " + target_); !e.ok()) return e;
  written_ += static_cast<off_t>(n);
  if (written_ - writeback_from_ >= kWritebackChunk) {
    platform::startWriteback(fd_.get(), writeback_from_, written_ - writeback_from_);
    writeback_from_ = written_;
  }
  return {};
}

Error StagedFile::seal() {
  if (sealed_) return {};
  Error err = [&]() -> Error {
    if (target_exists_) {
      struct stat st;
      if (env_->fstat(fd_.get(), &st) != 0) return Error::fromErrno("stat staged file");
      // Owner first: changing it clears set-id bits that the mode then restores.
      // A process that may not give the file away keeps its own.
      if ((st.st_uid != uid_ || st.st_gid != gid_) && ::fchown(fd_.get(), uid_, gid_) != 0 &&
          errno != EPERM) {
        return Error::fromErrno("chown staged file");
      }
      if (::fchmod(fd_.get(), mode_) != 0) return Error::fromErrno("chmod staged file");
    }
    if (flush_ == Flush::kOwn) {
      if (Error e = env_->syncFile(fd_.get()); !e.ok()) return e;
    }
    if (temp_.empty()) {
      // Give the unnamed file a name only now that it is complete.
      for (int i = 0; i < kMaxNameTries && temp_.empty(); ++i) {
        std::string name = tempName(base_);
        Error e = platform::linkUnnamed(fd_.get(), dir_.get(), name.c_str());
        if (e.ok()) {
          temp_ = std::move(name);
        } else if (e.code() != EEXIST) {
          return e;
        }
      }
      if (temp_.empty()) return Error::posix("name staged file", EEXIST);
    }
    // Starting a file that some process holds open for writing fails with
    // ETXTBSY, so the build is closed before it can be started or take the
    // target's name: every other copy of the program may start it from
    // that moment on. It stays held through a descriptor for reading,
    // locked before the one for writing lets go.
    lock_.reset(env_->openAt(dir_.get(), temp_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0));
    if (!lock_.valid()) return Error::fromErrno("open staged file");
    if (!holdStaged(lock_.get())) return Error::fromErrno("lock staged file");
    if (!stillNamed(dir_.get(), temp_.c_str(), fd_.get())) return Error::posix("lock staged file", ENOENT);
    fd_.reset();
    return {};
  }();
  if (!err.ok()) {
    discard();
    return err;
  }
  sealed_ = true;
  return {};
}

Error StagedFile::targetUnchanged() const {
  struct stat st;
  const bool exists = env_->fstatAt(dir_.get(), base_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (!exists && errno != ENOENT) return Error::fromErrno("stat " + target_);
  if (exists == target_exists_ && (!exists || platform::fileStamp(st) == stamp_)) return {};
  // Another copy of the program that put these very bytes there (copies
  // of one file taking the same build at once) changed nothing that
  // matters.
  if (exists && S_ISREG(st.st_mode) && sameContent(st.st_size)) return {};
  return Error::posix("replace " + target_ + ", changed since the build was staged against it", ESTALE);
}

bool StagedFile::sameContent(off_t size) const {
  const UniqueFd target(::openat(dir_.get(), base_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  const UniqueFd staged(::openat(dir_.get(), temp_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!target.valid() || !staged.valid() || ::fstat(staged.get(), &st) != 0 || st.st_size != size)
    return false;
  std::vector<char> a(kCompareChunk), b(kCompareChunk);
  for (off_t at = 0; at < size;) {
    const ssize_t n = ::pread(target.get(), a.data(), a.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    for (ssize_t got = 0; got < n;) {
      const ssize_t m = ::pread(staged.get(), b.data() + got, static_cast<size_t>(n - got), at + got);
      if (m < 0 && errno == EINTR) continue;
      if (m <= 0) return false;
      got += m;
    }
    if (std::memcmp(a.data(), b.data(), static_cast<size_t>(n)) != 0) return false;
    at += n;
  }
  return true;
}

Error StagedFile::commit(Error* unflushed) {
  if (unflushed != nullptr) *unflushed = {};
  if (Error e = seal(); !e.ok()) return e;
  // Between this look and the rename another writer could still step in;
  // it would have to do so within these few system calls.
  Error err = targetUnchanged();
  Error flush;
  if (err.ok() && flush_ == Flush::kOwn) {
    err = renameDurably(*env_, dir_.get(), temp_, base_, target_, &flush);
  } else if (err.ok() && env_->renameAt(dir_.get(), temp_.c_str(), dir_.get(), base_.c_str()) != 0) {
    err = Error::fromErrno("rename over " + target_);
  }
  if (!err.ok()) {
    discard();
    return err;
  }
  temp_.clear();
  lock_.reset();
  if (!flush.ok()) {
    if (unflushed == nullptr) return flush;
    *unflushed = std::move(flush);
  }
  return {};
}

}  // namespace quillmarsh
