// A folder build's attempt: staged beside the live folder, swapped in in
// one step, started from there, and kept or swapped back.
#include <string>
#include <utility>

#include "base/notify.hpp"
#include "updater/cycle/cycle_steps.hpp"
#include "updater/install/restart_exec.hpp"
#include "updater/install/supervisor.hpp"
#include "updater/install/tree_stage.hpp"
#include "updater/transfer/tree_download.hpp"
#include "updater/trust/tree_entry.hpp"

namespace quillmarsh {

StepOutcome attemptFolder(CycleContext& c, const Release& target) {
  notify(c.observer(), [&](UpdateObserver& o) { o.onUpdateBegun(target.version); });
  Error e = c.program.found;
  if (e.ok() && c.program.tree.folder.empty())
    e = Error::refused("a folder build, and this copy knows no folder (UpdateSettings::tree_root)");
  const bool on_probation = c.settings.probation.count() > 0;
  Probation probation;
  if (e.ok() && on_probation) e = Probation::prepare(&probation, c.env);
  StagedTree staged;
  if (e.ok()) e = StagedTree::create(c.program.tree.folder, &staged);
  const DownloadSeat seat{&c.program.path,    &c.transport, &c.clock, &c.signal.stopFlag(),
                          &c.settings.limits, &c.headers,   &c.holds, c.observer()};
  if (e.ok()) e = stageTree(target, c.identity(), seat, &staged, nullptr);
  if (e.ok()) e = staged.seal(*target.tree);
  if (e.ok()) e = staged.swapIn();
  if (!e.ok()) return failedWith(c, target, std::move(e), 0);
  // The release's program, at its place in the folder now swapped in.
  const std::string program = c.program.tree.folder + "/" + target.tree->exe;
  if (!on_probation) {
    if (Error gone = staged.commit(); !gone.ok())
      notify(c.observer(), [&](UpdateObserver& o) { o.onFlushFailed(target.version, gone); });
    (void)restartAs(chooseRestart(c.settings.restart, restartEnvironment()), c.argument_zero, program,
                    c.observer());
    return {Step::kRestarted, {}};
  }
  // Spawned, whatever the restart setting: a release by exec would run in
  // this process, which must live to swap the folder back.
  ProbationOutcome o = probation.runInPlace(
      program, staged.guard(),
      [&staged](Error* unflushed) {
        *unflushed = staged.commit();
        return Error();
      },
      c.argument_zero, c.settings.probation, c.clock, c.signal, c.observer());
  if (o.end != ProbationEnd::kCommitted) {
    if (Error back = staged.rollBack(); !back.ok() && o.why.ok()) o.why = std::move(back);
  }
  return probationEnded(c, target, std::move(o));
}

}  // namespace quillmarsh
