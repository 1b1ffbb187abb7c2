#pragma once

// Probation by exec (Restart::kExec), its three parts: the old build's,
// which records the attempt in the copy's state file and execs the
// release from its staged file in its own process; the release's, which
// commits itself at its health point, or returns to the old build by exec
// when it misses its deadline; and the look back of a build that starts
// again after a release of its died, from that record.
//
// The release learns it is on probation from kExecProbationVariable, which
// only the exec gives it: "<milliseconds left> <dev> <ino> <fd>\n<staged>\n<target>",
// the program's file identified as it was when the release was staged, and
// the descriptor, kept open across the exec (0: none), that holds the
// staged file's lock, so that no sweep removes the file the release runs. A
// release that gives up its commit (the file is no longer that one) execs
// the old build with the value "abandoned".

#include <string>
#include <string_view>

#include "quillmarsh/types.hpp"
#include "updater/cycle_steps.hpp"
#include "updater/replace.hpp"
#include "updater/state.hpp"
#include "updater/supervisor.hpp"

namespace quillmarsh {

inline constexpr const char* kExecProbationVariable = "QUILLMARSH_EXEC_PROBATION";

// The old build's half, on the cycle's thread, once `staged` (sealed) holds
// `target`: records the attempt in c.state and execs the release from
// `staged` for c.settings.probation, with onRestart before. False, having
// done nothing, when there is no state to record it in (the caller then
// keeps the release on probation by spawn). Otherwise it returns only when
// the exec failed: *out is then a rollback with why (onStarted reported),
// the record cleared; `staged` is the caller's to remove.
bool probationByExec(CycleContext& c, const Release& target, const StagedFile& staged, ProbationOutcome* out);

// The release's half. Takes kExecProbationVariable, if this process was
// given one (and drops it from the environment): checks that it names the
// file this process runs, beside the program's, and watches the deadline
// on a thread of its own, which returns to the program's file by exec
// (as `argument_zero`, "-graceful") if it comes before the commit. Once per
// process; later calls do nothing. Any thread; Updater::start and
// updateTest call it.
void takeExecProbation(const std::string& argument_zero);

// True while this process is a release by exec that has not committed
// itself: it leaves the program's file alone. Any thread.
bool execProbationPending();

// At the health point: when this process is a release by exec on
// probation, commits it (its staged file renamed over the program's file,
// only while that still is the file it was staged against, and the folder
// flushed) and returns true; a commit that cannot be made returns to the
// program's file by exec. False, doing nothing, in any other process.
// Any thread.
bool confirmExecProbation();

// True once after this process, a release by exec, committed itself: the
// cycle then reports onProbationPassed. Any thread.
bool takeExecCommitted();

// What a build that starts finds of an earlier release by exec.
struct ExecLookBack {
  enum class Kind { kNone, kRolledBack, kAbandoned };
  Kind kind = Kind::kNone;
  Release release;  // its version and sha256
  Error why;
};

// At the start of the cycle, in a process that is not a release on
// probation: an attempt recorded in `state` whose release is not this
// build, and whose process is gone or is this one (it came back by exec),
// ended before its health point: its staged file (only a staged file
// beside the program's, of its name) is removed and the record cleared;
// kAbandoned when it came back having given up its commit. An attempt of
// this very build committed: its record is cleared, kNone. One whose
// process still runs elsewhere is its own: kNone, left alone.
ExecLookBack lookBackAtExecAttempt(CycleContext& c, const StateFile& state);

}  // namespace quillmarsh
