#pragma once

// The restart by exec, and the choice between it and the spawn: what a
// program that a service manager supervises is restarted by, so that the
// manager goes on supervising the one process it started.

#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/env.hpp"
#include "quillmarsh/observer.hpp"
#include "quillmarsh/types.hpp"

namespace quillmarsh {

// The variable that chooses the restart where the settings leave it to the
// environment: "exec" or "spawn"; any other value is not heard.
inline constexpr const char* kRestartVariable = "QUILLMARSH_RESTART";

// What the environment says of the restart, as chooseRestart reads it.
struct RestartEnvironment {
  std::string requested;         // kRestartVariable's value; empty when unset
  bool supervisord = false;      // SUPERVISOR_ENABLED is set
  bool systemd = false;          // INVOCATION_ID is set
  bool stdout_terminal = false;  // standard output is a terminal
  bool stderr_terminal = false;  // standard error is a terminal
};

// This process's, now. Any thread.
RestartEnvironment restartEnvironment();

// The restart `setting` asks for; unset, the one `env` says: kRestartVariable
// when it is "exec" or "spawn", else kExec under supervisord, or under
// systemd with neither standard stream a terminal, else kSpawn.
Restart chooseRestart(const std::optional<Restart>& setting, const RestartEnvironment& env);

// Replaces this process's image with `program` (a path, no search) as
// {argument_zero, "-graceful"}: this process's environment less the health
// and exec probation variables, with `probation` as the latter's value
// when it is not empty; the same process id, standard streams and working
// directory; no signal blocked; every other descriptor closed, marked
// close-on-exec first (so that they stay marked should the exec fail),
// but `keep` (-1: none), which the new image inherits.
// stdio's buffers are flushed first. A start refused with ETXTBSY is tried
// again over at most 1.27 s, as the spawn is. Returns only on failure,
// with its error. The exec goes through `env`, the pauses between tries
// are `clock`'s. Any thread: the exec replaces every thread.
Error execProgram(std::string_view argument_zero, const std::string& program, const std::string& probation,
                  int keep = -1, Clock& clock = systemClock(), Env& env = currentEnv());

// The restart as `how` says: restart (spawn), or onRestart then
// execProgram, which returns only to report its failure with onStarted.
Error restartAs(Restart how, std::string_view argument_zero, const std::string& program,
                UpdateObserver* observer);

}  // namespace quillmarsh
