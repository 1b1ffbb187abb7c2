#pragma once

// Probation by exec (Restart::kExec), the old build's side: it records the
// attempt in the copy's state file and execs the release from its staged
// file in its own process; and a build that starts again after a release
// of its ended looks back at that record. The release's side is
// updater/install/exec_release.hpp.

#include "quillmarsh/types.hpp"
#include "updater/cycle/cycle_steps.hpp"
#include "updater/install/replace.hpp"
#include "updater/install/supervisor.hpp"
#include "updater/trust/state.hpp"

namespace quillmarsh {

// The old build's half, on the cycle's thread, once `staged` (sealed) holds
// `target`: records the attempt in c.state and execs the release from
// `staged` for c.settings.probation, with onRestart before. False, having
// done nothing, when there is no state to record it in (the caller then
// keeps the release on probation by spawn). Otherwise it returns only when
// the exec failed: *out is then a rollback with why (onStarted reported),
// the record cleared; `staged` is the caller's to remove.
bool probationByExec(CycleContext& c, const Release& target, const StagedFile& staged, ProbationOutcome* out);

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
