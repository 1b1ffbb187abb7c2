// The check cycle as a program holds it: on a thread of its own (Updater),
// or blocking on the caller's (updateTest).
#include "quillmarsh/updater.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "base/clock.hpp"
#include "updater/cycle/cycle.hpp"
#include "updater/cycle/settings_check.hpp"
#include "updater/install/exec_release.hpp"
#include "updater/install/program.hpp"
#include "updater/install/supervisor.hpp"

namespace quillmarsh {

Error updateTest(const UpdateSettings& settings, const std::string& argument_zero) {
  if (Error e = checkSettings(settings); !e.ok()) return e;
  takeHealthChannel();
  takeExecProbation(argument_zero);
  const ProgramFile program = resolveProgram(argument_zero);
  CycleSignal nobody;  // nothing stops or hurries the blocking form
  runCycle(settings, argument_zero, program, systemClock(), nobody);
  return {};
}

struct Updater::State {
  UpdateSettings settings;
  std::string argument_zero;
  ProgramFile program;  // found by start
  CycleSignal signal;
  std::mutex mu;  // start, and the join of stop
  bool started = false;
  std::thread thread;
  std::atomic<std::thread::id> cycle_thread{};
};

Updater::Updater(UpdateSettings settings, std::string argument_zero) : state_(std::make_unique<State>()) {
  state_->settings = std::move(settings);
  state_->argument_zero = std::move(argument_zero);
}

Updater::~Updater() { stop(); }

Error Updater::start() {
  std::lock_guard<std::mutex> lock(state_->mu);
  if (state_->started || state_->signal.stopRequested()) return {};
  if (Error e = checkSettings(state_->settings); !e.ok()) return e;
  takeHealthChannel();
  takeExecProbation(state_->argument_zero);
  State* s = state_.get();
  // The file to replace, from the working directory and $PATH of now: a
  // later chdir of the program's moves nothing.
  s->program = resolveProgram(s->argument_zero);
  try {
    s->thread = std::thread([s] {
      s->cycle_thread.store(std::this_thread::get_id());
      runCycle(s->settings, s->argument_zero, s->program, systemClock(), s->signal);
    });
  } catch (const std::system_error& e) {
    return Error::posix("start the update thread", e.code().value());
  }
  s->started = true;
  return {};
}

void Updater::stop() {
  state_->signal.requestStop();
  // From the observer, on the cycle's own thread: it ends when that
  // returns, and whoever owns the object joins it.
  if (state_->cycle_thread.load() == std::this_thread::get_id()) return;
  std::lock_guard<std::mutex> lock(state_->mu);
  if (state_->thread.joinable()) state_->thread.join();
}

void Updater::checkNow() { state_->signal.requestCheckNow(); }

Error Updater::install() {
  if (state_->settings.install != Install::kWhenAsked)
    return Error::refused("install: the settings install at once (Install::kAtOnce)");
  if (Error e = state_->signal.offers().install(); !e.ok()) return e;
  state_->signal.requestCheckNow();
  return {};
}

void Updater::skip(std::string_view version) { state_->signal.offers().skip(version); }

UpdaterState Updater::state() const {
  return state_->signal.offers().snapshot(state_->settings.running_version);
}

}  // namespace quillmarsh
