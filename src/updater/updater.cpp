// The check cycle as a program holds it: on a thread of its own (Updater),
// or blocking on the caller's (updateTest).
#include "quillmarsh/updater.hpp"

#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "updater/clock.hpp"
#include "updater/cycle.hpp"
#include "updater/program.hpp"
#include "updater/supervisor.hpp"

namespace quillmarsh {

Error checkSettings(const UpdateSettings& settings) {
  const bool pinned = !settings.target.version.empty();
  const bool channel = !settings.channel.url.empty();
  if (pinned == channel)
    return Error::refused(pinned ? "settings with both a target and a channel"
                                 : "settings with neither a target nor a channel");
  if (channel && settings.channel.keys_pem.empty()) return Error::refused("a channel without keys");
  const Release& t = settings.target;
  if (pinned && versionsDiffer(settings.running_version, t.version) &&
      (t.url.empty() || t.sha256.size() != 64 || t.size == 0))
    return Error::refused("a target " + t.version + " without its url, sha256 and size");
  return {};
}

void updateTest(const UpdateSettings& settings, const std::string& argument_zero) {
  // Comes before the cycle, so that nothing the cycle starts inherits the health descriptor or its
  // variable.
  takeHealthChannel();
  const ProgramFile program = resolveProgram(argument_zero);
  CycleSignal nobody;  // nothing stops or hurries the blocking form
  runCycle(settings, argument_zero, program, systemClock(), nobody);
}

struct Updater::State {
  UpdateSettings settings;
  std::string argument_zero;
  ProgramFile program;  // found by start
  CycleSignal signal;
  std::mutex mu;  // start, and the join of stop
  bool started = false;
  std::thread thread;
  // Read by stop without mu, hence atomic. Until the thread stores its id it holds the id of no
  // thread, which matches no caller.
  std::atomic<std::thread::id> cycle_thread{};
};

Updater::Updater(UpdateSettings settings, std::string argument_zero) : state_(std::make_unique<State>()) {
  state_->settings = std::move(settings);
  state_->argument_zero = std::move(argument_zero);
}

// The thread works on a bare pointer to State, so stop has to join it before state_ is freed.
// Destroy the object on another thread than the cycle's, where stop returns without joining.
Updater::~Updater() { stop(); }

Error Updater::start() {
  // Held to the end, so that two calls cannot both make a thread and stop cannot look for one half
  // made.
  std::lock_guard<std::mutex> lock(state_->mu);
  // A second start, or one after stop, does nothing and succeeds. A start that failed leaves
  // `started` false and may be tried again.
  if (state_->started || state_->signal.stopRequested()) return {};
  if (Error e = checkSettings(state_->settings); !e.ok()) return e;
  takeHealthChannel();
  State* s = state_.get();
  // The file to replace, from the working directory and $PATH of now: a
  // later chdir of the program's moves nothing.
  s->program = resolveProgram(s->argument_zero);
  try {
    s->thread = std::thread([s] {
      // Stored by the thread itself before the cycle runs, so a stop called from the observer
      // finds it.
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
  // Asked before mu is taken: the cycle can wind up while this waits, and a start that gets mu
  // later sees the request and makes no thread.
  state_->signal.requestStop();
  // From the observer, on the cycle's own thread: it ends when that
  // returns, and whoever owns the object joins it.
  if (state_->cycle_thread.load() == std::this_thread::get_id()) return;
  std::lock_guard<std::mutex> lock(state_->mu);
  // Not joinable when start never made a thread or an earlier stop joined it, so stop may be
  // called repeatedly.
  if (state_->thread.joinable()) state_->thread.join();
}

void Updater::checkNow() { state_->signal.requestCheckNow(); }

}  // namespace quillmarsh
