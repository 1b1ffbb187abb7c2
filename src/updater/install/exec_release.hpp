#pragma once

// Probation by exec (Restart::kExec), the release's side: a build started
// by exec on probation commits itself at its health point, or returns to
// the old build by exec when it misses its deadline. The old build's side
// is updater/cycle/probation_exec.hpp.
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

#include "updater/install/handover.hpp"

namespace quillmarsh {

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

// Whether this process, a release by exec, came back to the old build
// having given up its commit (the value "abandoned"). Any thread.
bool execAbandonedBefore();

// The real path of `path`; empty when it cannot be resolved.
std::string resolvedPath(const std::string& path);

// Whether `staged` is a staged file of `target`'s: beside it, under the
// hidden name a StagedFile gives it.
bool stagedBeside(const std::string& staged, const std::string& target);

}  // namespace quillmarsh
