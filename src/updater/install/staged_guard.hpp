#pragma once

// What ends a release on probation, and removes its staged file, when the
// process that started it ends first without a word: a watcher process of
// its own, which outlives that process by as long as it takes to clean up.
// A release that speaks ends itself when its parent goes; one that never
// does (a script, a build that hangs before it takes its channel) is ended
// by the watcher, and its staged file goes with it, so that nothing of an
// ended probation stays beside the program's file.

#include <sys/types.h>

#include <string>

#include "base/fd.hpp"
#include "quillmarsh/error.hpp"

namespace quillmarsh {

// A folder build swapped in on probation, as its guard puts it back: in
// the folder `parent`, the former folder `old_name` is exchanged with the
// live `live_name`, and the release that never passed then goes to
// `gone_name`, for the next start to remove (sweepStagedTrees).
struct FolderGuard {
  std::string parent;
  std::string old_name;
  std::string live_name;
  std::string gone_name;
};

// Owns the watcher of one probation: started before the release, told the
// release's process, and dismissed (the probation over, by a commit or a
// rollback) when it is destroyed, which also collects it. Move-only; one
// thread at a time.
class StagedGuard {
 public:
  StagedGuard() = default;
  StagedGuard(StagedGuard&& other) noexcept;
  StagedGuard& operator=(StagedGuard&& other) noexcept;
  StagedGuard(const StagedGuard&) = delete;
  StagedGuard& operator=(const StagedGuard&) = delete;
  ~StagedGuard();

  // Starts the watcher of `staged_path`, the staged file as it is now (its
  // identity: a file put in its place later is not removed). Should this
  // process end before the guard is dismissed, the watcher ends the
  // release's process group and removes the file, and exits. Fails (the
  // guard left empty) when the file cannot be identified or the watcher not
  // started; the file is then swept at the program's next start.
  static Error start(const std::string& staged_path, StagedGuard* out);

  // The same for a folder build swapped in: should this process end before
  // the guard is dismissed, the watcher ends the release's process group
  // and puts the former folder back (FolderGuard). Fails as start does;
  // the former folder is then put back at the program's next start.
  static Error startForFolder(const FolderGuard& folder, StagedGuard* out);

  // Tells the watcher the release's process, which leads its own group.
  void watch(pid_t release);

  // The probation is over (the release committed, or ended and its file
  // this process's to remove): the watcher leaves, and is collected. Also
  // what destruction does.
  void dismiss();

  // Whether a watcher runs.
  bool active() const { return pid_ > 0; }

 private:
  // Either start's: the watcher forked with `what` (a Watched, copied into it).
  static Error fork(const void* what, StagedGuard* out);

  UniqueFd word_;  // this process's end of the watcher's socket
  pid_t pid_ = -1;
};

}  // namespace quillmarsh
