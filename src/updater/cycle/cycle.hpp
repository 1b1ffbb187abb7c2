#pragma once

// The check cycle itself, on a clock and a signal of the caller's: what
// Updater runs on its thread, updateTest on the caller's, and the tests on
// a fake clock.

#include <functional>
#include <string>

#include "base/clock.hpp"
#include "base/env.hpp"
#include "quillmarsh/updater.hpp"
#include "updater/cycle/signal.hpp"
#include "updater/install/program.hpp"
#include "updater/net/transport.hpp"

namespace quillmarsh {

// Runs the cycle that Updater describes until it has restarted the program
// or `signal` asks it to stop; a stop ends a wait at once and aborts a
// fetch in progress. `program` is the file an update replaces (found when
// the updater started); a restart is told it is `argument_zero`. A check-now ends the wait in progress (or
// the next) and, with a channel, has that cycle fetch the manifest. With a channel it follows
// settings.channel, otherwise settings.target. Reports every event to settings.observer on the calling
// thread.
//
// `spread`, when set, gives the factor in [0.9, 1.1] that each channel
// period and each backoff is multiplied by; otherwise it is drawn at random
// (tests pass a fixed one). The cycle's files and processes go through
// `env` (tests pass one that fails where they say).
//
// `transport`, when set, is where every GET goes (borrowed for the call);
// otherwise the real client, one per run, keeping its connection from
// one check to the next.
void runCycle(const UpdateSettings& settings, const std::string& argument_zero, const ProgramFile& program,
              Clock& clock, CycleSignal& signal, const std::function<double()>& spread = {},
              Env& env = realEnv(), Transport* transport = nullptr);

}  // namespace quillmarsh
