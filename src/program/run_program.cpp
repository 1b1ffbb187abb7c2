#include "program/run_program.hpp"

#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "program/console.hpp"
#include "program/console_observer.hpp"
#include "quillmarsh/updater.hpp"

namespace quillmarsh {
namespace {

constexpr auto kKeepAlivePeriod = std::chrono::seconds(5);

// The library's settings for this build.
UpdateSettings updateSettings(const BuildSettings& build) {
  UpdateSettings s;
  s.running_version = build.version;
  s.limits.stall_time = std::chrono::seconds(build.stall_seconds);
  if (build.channel_url.empty()) {
    s.target = {std::string(build.target_version), std::string(build.update_url),
                std::string(build.target_sha256), build.target_size};
  } else {
    s.channel.url = build.channel_url;
    for (const char* const* key = build.channel_keys; key != nullptr && *key != nullptr; ++key)
      s.channel.keys_pem.emplace_back(*key);
    s.channel.program = build.program;
    s.channel.build_name = build.build_name;
    s.channel.period = std::chrono::seconds(build.channel_seconds);
    s.channel.threshold = build.channel_threshold;
    s.channel.log = build.channel_log;
    for (const char* const* key = build.log_witnesses; key != nullptr && *key != nullptr; ++key)
      s.channel.log_witnesses_pem.push_back("-----BEGIN PUBLIC KEY-----\n" + std::string(*key) +
                                            "\n-----END PUBLIC KEY-----\n");
    s.channel.log_witness_threshold = build.log_witness_threshold;
    // A release that dies before its first cycle is rolled back by this
    // process, which keeps its own bytes meanwhile.
    s.probation = std::chrono::seconds(build.probation_seconds);
    // How it ended goes to the channel's host, for the publisher's watcher.
    s.health_reports = build.health_reports;
    // What a restart must not forget: in the user's state folder, never
    // beside the program.
    s.state_folder = defaultStateFolder(build.program);
  }
  // Under a service manager, or always where the build says so, the new
  // build replaces this process in its own process id.
  if (build.restart_exec) s.restart = Restart::kExec;
  s.install_window = {std::chrono::minutes(build.install_window_start),
                      std::chrono::minutes(build.install_window_end)};
  s.max_bytes_per_second = build.max_bytes_per_second;
  if (!build.tree_root.empty()) s.tree_root = std::string(build.tree_root);
  // The console lines; failures stay silent, but for the one line on
  // standard error that says this file may not be updated.
  s.observer = std::make_shared<ConsoleObserver>(std::string(build.program));
  return s;
}

}  // namespace

void runProgram(const BuildSettings& build, int argc, char** argv) {
  // Errors from writing are ignored, a closed pipe's too: `quillmarsh |
  // head -1` must not end the program, nor the build it restarts into,
  // which inherits this. No handler is installed.
  (void)std::signal(SIGPIPE, SIG_IGN);
  writeLine({build.version, ", Hello World\n"});
  writeLine({"Pressing CTRL+C to EXIT to exit the program."});

  std::string argument_zero = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  try {
    std::thread(updateTest, updateSettings(build), std::move(argument_zero)).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the program still runs, it just does not update.
  }

  for (;;) std::this_thread::sleep_for(kKeepAlivePeriod);
}

}  // namespace quillmarsh
