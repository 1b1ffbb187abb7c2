/*
 * Swaps the running process for a staged build by exec and, when a build starts again later, works
 * out how that attempt ended. The two halves meet through the attempt record in the state file: it
 * is saved before the exec, because a successful exec leaves none of this code running to write
 * it, and the look back compares its digest and process id with the process now running.
 */
#include "updater/cycle/probation_exec.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/notify.hpp"
#include "quillmarsh/primitives.hpp"
#include "updater/install/exec_release.hpp"
#include "updater/install/restart_exec.hpp"
#include "updater/trust/sha256.hpp"

namespace quillmarsh {

bool probationByExec(CycleContext& c, const Release& target, const StagedFile& staged,
                     ProbationOutcome* out) {
  if (c.state == nullptr || !c.state->enabled()) return false;
  ExecAttempt a{target.version, target.sha256, resolvedPath(staged.stagedPath()),
                resolvedPath(staged.target()), static_cast<std::int64_t>(::getpid())};
  struct stat st {};
  if (a.staged.empty() || a.target.empty() || ::stat(a.target.c_str(), &st) != 0) return false;
  if (!c.state->saveAttempt(a).ok()) return false;
  // The first line holds the probation times 1000 (a count of 10 gives 10000), the target's device
  // and inode as they stand before the exec, and the held descriptor. Numbers 0 to 2 are the
  // standard streams, so 0 can stand for no descriptor. The staged and target paths follow, one to
  // a line.
  std::string word = std::to_string(c.settings.probation.count() * 1000) + " " +
                     std::to_string(static_cast<unsigned long long>(st.st_dev)) + " " +
                     std::to_string(static_cast<unsigned long long>(st.st_ino)) + " " +
                     std::to_string(staged.heldDescriptor() > STDERR_FILENO ? staged.heldDescriptor() : 0) +
                     "\n" + a.staged + "\n" + a.target;
  const std::vector<std::string> args{std::string(kRestartFlag)};
  notify(c.observer(), [&](UpdateObserver& o) { o.onRestart(c.argument_zero, args); });
  Error e = execProgram(c.argument_zero, a.staged, word, staged.heldDescriptor());
  notify(c.observer(), [&](UpdateObserver& o) { o.onStarted(e); });
  (void)c.state->saveAttempt({}, a.sha256);
  *out = {ProbationEnd::kRolledBack, std::move(e)};
  return true;
}

ExecLookBack lookBackAtExecAttempt(CycleContext& c, const StateFile& state) {
  ExecLookBack back;
  if (!state.enabled() || execProbationPending() || !c.program.found.ok()) return back;
  ExecAttempt a;
  if (!state.loadAttempt(&a).ok() || a.version.empty()) return back;
  if (sameHexDigest(c.ownDigest(), a.sha256)) {
    (void)state.saveAttempt({}, a.sha256);  // it committed, and ended before it said so
    return back;
  }
  // An exec keeps the process id, so the recorded id matching this process is taken as the release
  // having run here and come back.
  const bool here = a.pid == static_cast<std::int64_t>(::getpid());
  // Signal 0 delivers nothing and only tests for the process: success and EPERM both mean it
  // exists. The id must be above 0, since kill reads 0 and negative ids as groups of processes.
  if (!here && a.pid > 0 && (::kill(static_cast<pid_t>(a.pid), 0) == 0 || errno == EPERM))
    return back;  // a release still running, in a process of its own
  if (a.target == resolvedPath(c.program.path) && stagedBeside(a.staged, a.target))
    (void)::unlink(a.staged.c_str());
  (void)state.saveAttempt({}, a.sha256);
  back.release.version = a.version;
  back.release.sha256 = a.sha256;
  if (here && execAbandonedBefore()) {
    back.kind = ExecLookBack::Kind::kAbandoned;
    back.why = Error::posix(
        "commit " + a.version + " over " + a.target + ": it is no longer the file staged against", ESTALE);
  } else {
    back.kind = ExecLookBack::Kind::kRolledBack;
    back.why = Error::verification(
        here ? "the new build missed its health point" : "the new build ended before its health point",
        Mismatch::kUnhealthy);
  }
  return back;
}

}  // namespace quillmarsh
