#pragma once

// Probation, both halves of it: the parent that starts a release from its
// staged file and commits it over the program's file only once the release
// has reached its health point, and the release that reports it.
//
// The two speak over a stream socket; the release's end is its descriptor
// kHealthFd, named in its environment as kHealthVariable=3, and the file
// it was started from as kStagedVariable:
//   release -> parent  'w' as it starts to watch the channel: it hears the
//                      parent's end itself, and, once committed, goes on
//                      without its parent (a parent that does not hear it,
//                      an older build, takes it for one that needs it);
//                      'k' at its health point;
//   parent -> release  "c<pgid>\n" once the release is the program's file,
//                      then the parent closes its end. The release joins
//                      process group <pgid>, its parent's, so that the
//                      terminal's interrupt reaches both again;
//   end of stream before "c": the parent is gone, or gave the release up
//                      (and is ending it). Nothing will make the release
//                      the program's file: it removes its staged file and
//                      ends, with what it started (SIGKILL to its own
//                      process group), as it would have with its parent.
// Until it is committed the release runs in a process group of its own, so
// that a rollback ends whatever it started that stayed in that group.
// Where the system allows (Linux), the parent also ties the release to its
// own life before the exec (platform::startTiedToParent), so that one that
// never takes its channel ends with it too; a release that watches the
// channel undoes the tie as it starts, since it ends itself more
// thoroughly and, once committed, outlives its parent.

#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/fd.hpp"
#include "quillmarsh/observer.hpp"
#include "updater/install/handover.hpp"
#include "updater/install/replace.hpp"
#include "updater/install/staged_guard.hpp"

namespace quillmarsh {

// How a probation ended.
enum class ProbationEnd {
  kCommitted,   // healthy: it is the program's file now, and runs on
  kRolledBack,  // it did not reach its health point: ended, its file removed
  kAbandoned,   // ended and removed through no fault of its own: a stop, or a commit that failed
};

struct ProbationOutcome {
  ProbationEnd end;
  // Why, unless committed: kVerification kUnhealthy, the start's error,
  // kCancelled for a stop, or the commit's error (ESTALE: the program's
  // file is no longer the one it was staged against). Committed: empty, or
  // the flush of the folder that failed after the rename, which leaves the
  // release committed all the same.
  Error why;
  // Committed: the release said it hears its parent's end ('w'), and so
  // goes on without this process.
  bool outlives_parent = false;
};

// The parent's half: made before the download, so that a channel that
// cannot be made costs no download and blames no release. Move-only; one
// thread (the cycle's).
class Probation {
 public:
  // Makes the health channel into *out, through `env` (borrowed for the
  // Probation's life), which also starts the release. Fails as kSystem
  // (EMFILE, ENFILE).
  static Error prepare(Probation* out, Env& env = currentEnv());

  // Starts `staged` (sealed, beside the program's file) as the restart
  // does, argument zero `argument_zero`, with the channel's other end as
  // its descriptor kHealthFd, in a process group of its own; reports
  // onRestart and onStarted to `observer` (may be null). Then watches it
  // for `length` on `clock`: once it reports, renames it over the
  // program's file the durable way and tells it so; if it ends, closes its
  // end, cannot start, or misses the deadline, or a stop comes through
  // `signal`, or the commit fails (StagedFile::commit: the program's file
  // changed since `staged` was made, or the rename), ends it and what
  // stayed in its group
  // (SIGTERM, SIGKILL after a grace of kStopGrace on `clock`), collects
  // it, and removes `staged`. A process this one no longer owns (collected
  // elsewhere) is taken as ended and signalled no more. Once committed,
  // the release is collected when it ends, by a thread of its own. Call
  // once.
  ProbationOutcome run(StagedFile staged, std::string_view argument_zero, std::chrono::milliseconds length,
                       Clock& clock, Wakeup& signal, UpdateObserver* observer);

  // As run, for a release already in place: a folder build swapped in,
  // started from `program`, its file in the live folder. At the health
  // point `commit` makes it stay (its error abandons it, as a failed
  // rename does; a flush that failed after goes in its argument). Putting
  // the folder back after a rollback is the caller's; should this process
  // end first, the guard of `folder` ends the release and puts the former
  // folder back (StagedGuard::startForFolder). Call once.
  ProbationOutcome runInPlace(const std::string& program, const FolderGuard& folder,
                              const std::function<Error(Error* unflushed)>& commit,
                              std::string_view argument_zero, std::chrono::milliseconds length, Clock& clock,
                              Wakeup& signal, UpdateObserver* observer);

  // How long an ended release has between SIGTERM and SIGKILL.
  static constexpr std::chrono::seconds kStopGrace{2};

 private:
  // run's and runInPlace's: starts `start`, guarded by `guard` (started
  // already, or none), and at the health point commits with `commit`.
  ProbationOutcome watch(const std::string& start, StagedGuard guard,
                         const std::function<Error(Error* unflushed)>& commit, std::string_view argument_zero,
                         std::chrono::milliseconds length, Clock& clock, Wakeup& signal,
                         UpdateObserver* observer);

  Env* env_ = &realEnv();
  UniqueFd parent_;
  UniqueFd child_;
};

// The release's half. Takes the health channel this process was given, if
// it was started on probation: marks the descriptor close-on-exec and
// drops the variable, so that nothing this process starts inherits either,
// and watches the channel for the parent's word. Once per process; later
// calls do nothing. Any thread; Updater::start and updateTest call it.
void takeHealthChannel();

// False while this process is a release on probation that its parent has
// not committed: until then it must not replace the program's file. Any
// thread.
bool releaseCommitted();

// True when this process was started on probation by a parent (a release,
// committed or not), false for the process the user started. Any thread.
bool startedOnProbation();

// Ends this process, a release whose own successor has been committed and
// goes on without it: SIGTERM to itself, as a stop from outside would end
// it, so that a program's own handler still runs. Call from the cycle's
// thread once the cycle is done.
void endSupersededRelease();

}  // namespace quillmarsh
