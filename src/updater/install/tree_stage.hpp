#pragma once

// A folder build staged beside the live folder, on the same filesystem,
// and swapped with it in one step (platform::exchangeAt). Names beside the
// live folder NAME, each with this process's id and a counter:
//   .NAME.new-PID-N   the staged folder, being written
//   .NAME.old-PID-N   the live folder's former content, once swapped in,
//                     until the probation ends
//   .NAME.gone-PID-N  a folder on its way out (removed next)
// Each is held, from its making to its end, by a shared flock of this
// process's on the folder, so that sweepStagedTrees leaves it alone; the
// lock goes with the process however it ends.

#include <cstddef>
#include <functional>
#include <string>

#include "base/fd.hpp"
#include "quillmarsh/error.hpp"
#include "updater/install/staged_guard.hpp"

namespace quillmarsh {

struct ReleaseTree;

// The folder a folder copy is (UpdateSettings::tree_root), found once,
// when the updater starts, from the program's file.
struct TreeRoot {
  std::string folder;  // absolute, links resolved; empty: a one-file copy
  std::string exe;     // the program's file inside it: a path relative to `folder`
};

// Resolves `tree_root` (relative to the folder of `program`, an absolute
// path, unless absolute itself) into *out: the folder as the system names
// it, links resolved, and the program's file inside it. Refuses
// (kRefused) a folder that does not hold the program's file, or is "/";
// fails as kSystem where the folder cannot be resolved. Any thread.
Error resolveTreeRoot(const std::string& program, const std::string& tree_root, TreeRoot* out);

// Move-only; one thread at a time. Destroyed before it is swapped in, it
// removes what it staged; swapped in and neither committed nor rolled
// back, it rolls back.
class StagedTree {
 public:
  StagedTree() = default;
  StagedTree(StagedTree&& other) noexcept { *this = std::move(other); }
  StagedTree& operator=(StagedTree&& other) noexcept;
  ~StagedTree();

  // Makes an empty staged folder beside `live` (absolute, links resolved:
  // TreeRoot::folder), given the live folder's mode, and holds both.
  // Sweeps first what ended processes left (sweepStagedTrees). Fails as
  // kSystem; nothing is left on failure.
  static Error create(const std::string& live, StagedTree* out);

  // The staged folder while it is being written; empty once swapped in.
  std::string path() const { return swapped_ ? std::string() : parent_path_ + "/" + name(kNew); }
  // The staged folder, open (O_DIRECTORY), for writing into it.
  int folder() const { return staged_.get(); }
  const std::string& live() const { return live_; }

  // Makes every folder the listing needs (each file's, and the empty
  // ones), mode 0755. Before the files are written.
  Error makeFolders(const ReleaseTree& tree);

  // Once every file is in place: gives each file its mode (0755
  // executable, 0644 not), makes the links, flushes every file and folder
  // of it, and the folder it is in. Fails on any file missing.
  Error seal(const ReleaseTree& tree);

  // Exchanges the staged folder with the live one in one step
  // (platform::exchangeAt; three renames where the system has no such
  // call), then names the former live folder .NAME.old-, and flushes the
  // parent. Fails as kSystem with both where they were.
  Error swapIn();

  // After swapIn: what puts the former folder back should this process
  // end before the commit (Probation::runInPlace's guard).
  FolderGuard guard() const { return {parent_path_, name(kOld), base_, name(kGone)}; }

  // After swapIn: the release stays; the former live folder is removed
  // (renamed .gone-, the parent flushed, then removed).
  Error commit();

  // After swapIn: the former live folder is swapped back, every file as
  // it was, and the failed one removed.
  Error rollBack();

 private:
  enum Kind { kNew, kOld, kGone };
  std::string name(Kind kind) const;
  void discard();

  std::string live_;         // the live folder's path
  std::string parent_path_;  // its parent's
  std::string base_;         // its name there
  std::string id_;           // PID-N
  UniqueFd parent_;
  UniqueFd staged_;  // the staged folder, held
  UniqueFd held_;    // the live folder as create found it, held
  bool swapped_ = false;
  bool ended_ = false;  // committed or rolled back
};

// Puts right what processes that ended left beside the live folder `live`
// and nobody holds: removes each .NAME.new- and .NAME.gone- folder, and
// swaps a lone .NAME.old- folder back in (its process ended after the swap
// and before the commit: the release it started never passed), removing
// what it held. Never touches a folder a live process holds; never fails.
void sweepStagedTrees(const std::string& live);

// Calls `each` for 0 to `count` - 1 from up to 8 threads at once (this
// one among them; only this one where no thread can be had), each index
// once; returns a failure of one (the others go on to their ends, a
// thread stopping at its own first). For the folder's files, whose reads
// and flushes mostly wait on the disk.
Error inParallel(size_t count, const std::function<Error(size_t)>& each);

// Removes the folder `name` in `dirfd` and everything under it, links
// never followed. Fails with the first errno; what it could remove is gone.
Error removeTree(int dirfd, const std::string& name);

}  // namespace quillmarsh
