#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <utility>

#include "base/env.hpp"
#include "base/fd.hpp"
#include "base/platform.hpp"
#include "quillmarsh/error.hpp"

namespace quillmarsh {

// Who makes a staged file durable: the StagedFile itself (its seal flushes
// the file, its commit the folder after the rename), or its caller, which
// flushes both before anything relies on them (a staged folder's seal,
// which flushes all its files and folders at once).
enum class Flush { kOwn, kByCaller };

// A new content for a file, written beside it and moved over it in one step
// once complete, so the file always holds either its old content or the
// whole new one. Move-only; one thread at a time. Destroying a StagedFile
// that was not committed removes what it wrote. From the moment it can be
// seen beside the target until it is committed or removed, the staged file
// is held (a shared flock, which ends with the process however it ends),
// so that sweepStaged never takes it for a dead process's.
class StagedFile {
 public:
  StagedFile() = default;
  StagedFile(StagedFile&& other) noexcept { *this = std::move(other); }
  StagedFile& operator=(StagedFile&&) noexcept;
  ~StagedFile();

  // Prepares to replace `path`, relative to the working directory unless
  // absolute. Symbolic links are followed: the file a link points at is
  // replaced and the link kept. Fails when links loop, the path names
  // something other than a regular file, or no file can be created in its
  // directory. Nothing is changed on failure. Its files are written,
  // flushed and renamed through `env`, borrowed for the StagedFile's life,
  // whichever thread appends; flushed by the StagedFile or left to its
  // caller as `flush` says.
  static Error create(const std::string& path, StagedFile* out, Env& env = currentEnv(),
                      Flush flush = Flush::kOwn);

  // Appends `n` bytes. Fails with the write's errno (ENOSPC, EIO, ...).
  Error append(const void* data, size_t n);

  // Makes what was appended the content of the target: seals it (below),
  // renames it over the target and flushes the directory (with
  // Flush::kByCaller, neither flush is made here): no name of the
  // target ever refers to a file that is open for writing. The rename is
  // made only while the target is still the file create found (the same
  // device, inode, size and change time; or still nothing there), or holds
  // exactly the staged bytes: one that another writer replaced, rewrote or
  // removed meanwhile (another copy of the program committing another
  // build, say) is left as it is, and commit fails with ESTALE. On any failure before the rename the target
  // is unchanged and the staged bytes are removed. Once renamed, the target
  // holds the new content whatever follows: a flush of the directory that
  // fails then is put in *unflushed, and commit succeeds; with `unflushed`
  // null it is commit's error. Sets *unflushed (null: not asked) to
  // success first.
  Error commit(Error* unflushed = nullptr);

  // Finishes the staged file without touching the target: gives it the
  // target's mode and, where the process may, its owner and group (a target
  // that did not exist gets 0666 less the umask), flushes it to disk, gives
  // it a name beside the target (stagedPath) and closes it, so that it may
  // be started. Nothing is appended after. On failure the staged bytes are
  // removed. Destroying a sealed file that was not committed removes it.
  Error seal();

  // The staged file's path once sealed (the target's directory as given,
  // then a hidden name); empty before.
  std::string stagedPath() const {
    return temp_.empty() || !sealed_ ? std::string() : dir_path_ + "/" + temp_;
  }
  // The target, links followed, as create found it.
  const std::string& target() const { return target_; }
  // Once sealed: the descriptor that holds the staged file's lock, owned
  // by this object (-1 before). A process that execs the staged file keeps
  // it open across the exec, so that the file stays held while it runs.
  int heldDescriptor() const { return lock_.get(); }

 private:
  void discard();
  // Empty while the target is what create found, or holds exactly the
  // staged bytes; ESTALE once it is neither.
  Error targetUnchanged() const;
  // Whether the target, of `size` bytes, holds the sealed file's bytes.
  bool sameContent(off_t size) const;

  Env* env_ = &realEnv();
  UniqueFd dir_;
  UniqueFd fd_;
  UniqueFd lock_;  // once sealed: the staged file, for reading, holding its lock
  std::string target_;
  std::string dir_path_;  // the directory of target_, as a path
  std::string base_;      // name of the target inside dir_
  std::string temp_;      // name of the staged file inside dir_; empty while unnamed
  bool target_exists_ = false;
  platform::FileStamp stamp_;  // the target's, as create found it
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  mode_t mode_ = 0;
  off_t written_ = 0;
  off_t writeback_from_ = 0;
  Flush flush_ = Flush::kOwn;
  bool sealed_ = false;
};

// Removes the staged files beside the file at `path` (links followed, as
// StagedFile::create follows them) that no live process holds: what
// processes that ended before they committed or removed theirs left
// there. Never one a live process is writing, has sealed, or runs on
// probation from (its parent holds it). StagedFile::create sweeps so too.
// Does nothing where the folder cannot be read; never fails.
void sweepStaged(const std::string& path);

// Follows symbolic links from `path` until it names something that is not a
// link, or nothing; sets *out to that path. Relative link contents are taken
// relative to the link's directory. Fails with ELOOP after 40 links, or with
// the errno of lstat/readlink other than ENOENT.
Error followLinks(const std::string& path, std::string* out);

}  // namespace quillmarsh
