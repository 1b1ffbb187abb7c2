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
namespace {

// A folder copy's folder, resolved once with the program's file (a file
// that was not found is the attempt's to report).
Error findTree(const UpdateSettings& settings, ProgramFile* program) {
  if (!settings.tree_root || !program->found.ok()) return {};
  return resolveTreeRoot(program->path, *settings.tree_root, &program->tree);
}

}  // namespace

Error updateTest(const UpdateSettings& settings, const std::string& argument_zero) {
  if (Error e = checkSettings(settings); !e.ok()) return e;
  takeHealthChannel();
  takeExecProbation(argument_zero);
  ProgramFile program = resolveProgram(argument_zero);
  if (Error e = findTree(settings, &program); !e.ok()) return e;
  CycleSignal nobody;  // nothing stops or hurries the blocking form
  runCycle(settings, argument_zero, program, systemClock(), nobody);
  return {};
}

// Shared by the Updater and its thread, so that the thread outlives an
// Updater destroyed from one of its own callbacks.
struct Updater::State {
  UpdateSettings settings;
  std::string argument_zero;
  ProgramFile program;  // found by start
  CycleSignal signal;
  std::mutex mu;         // start, and the join of stop
  bool started = false;  // a thread was started and not yet joined
  std::thread thread;
  std::atomic<std::thread::id> cycle_thread{};
  // The cycle ended by itself (it restarted the program, or the process is
  // a release that was superseded): nothing starts it again.
  std::atomic<bool> finished{false};
};

Updater::Updater(UpdateSettings settings, std::string argument_zero) : state_(std::make_shared<State>()) {
  state_->settings = std::move(settings);
  state_->argument_zero = std::move(argument_zero);
}

Updater::~Updater() {
  if (state_->cycle_thread.load() == std::this_thread::get_id()) {
    // From one of its own callbacks: the cycle ends when the callback
    // returns, on a thread that keeps the state alive until then.
    state_->signal.requestStop();
    std::lock_guard<std::mutex> lock(state_->mu);
    if (state_->thread.joinable()) state_->thread.detach();
    return;
  }
  stop();
}

Error Updater::start() {
  std::lock_guard<std::mutex> lock(state_->mu);
  if (state_->finished.load()) return {};
  if (state_->started) {
    if (!state_->signal.stopRequested()) return {};  // running: a second start does nothing
    // Stopped from a callback, and not yet joined: the old cycle ends first.
    if (state_->cycle_thread.load() == std::this_thread::get_id())
      return Error::refused(
          "start: from a callback of the cycle that was stopped; start it from another thread");
    if (state_->thread.joinable()) state_->thread.join();
    state_->started = false;
    if (state_->finished.load()) return {};
  }
  if (Error e = checkSettings(state_->settings); !e.ok()) return e;
  takeHealthChannel();
  takeExecProbation(state_->argument_zero);
  std::shared_ptr<State> s = state_;
  // The file to replace, from the working directory and $PATH of now: a
  // later chdir of the program's moves nothing.
  s->program = resolveProgram(s->argument_zero);
  if (Error e = findTree(s->settings, &s->program); !e.ok()) return e;
  s->signal.clearStop();
  s->signal.offers().reopen();
  try {
    s->thread = std::thread([s] {
      s->cycle_thread.store(std::this_thread::get_id());
      runCycle(s->settings, s->argument_zero, s->program, systemClock(), s->signal);
      if (!s->signal.stopRequested()) s->finished.store(true);
      s->signal.offers().close();
      s->cycle_thread.store(std::thread::id());
    });
  } catch (const std::system_error& e) {
    s->signal.offers().close();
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
  state_->started = false;
}

void Updater::checkNow() { state_->signal.requestCheckNow(); }

Error Updater::install() {
  if (state_->settings.install == Install::kAtOnce)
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
