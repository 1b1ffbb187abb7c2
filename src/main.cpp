// quillmarsh: prints its banner, keeps itself current in the background, and
// stays alive until interrupted.
#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "config/build_config.hpp"
#include "program/console.hpp"
#include "program/console_observer.hpp"
#include "quillmarsh/updater.hpp"

namespace {

constexpr std::string_view version = quillmarsh::build::kVersion;
constexpr auto kKeepAlivePeriod = std::chrono::seconds(5);

// The settings compiled into this build.
quillmarsh::UpdateSettings buildSettings() {
  quillmarsh::UpdateSettings s;
  s.running_version = version;
  s.limits.stall_time = std::chrono::seconds(quillmarsh::build::kStallSeconds);
  if (quillmarsh::build::kChannelUrl.empty()) {
    s.target = {std::string(quillmarsh::build::kTargetVersion), std::string(quillmarsh::build::kUpdateUrl),
                std::string(quillmarsh::build::kTargetSha256), quillmarsh::build::kTargetSize};
  } else {
    s.channel.url = quillmarsh::build::kChannelUrl;
    for (const char* const* key = quillmarsh::build::kChannelKeys; *key != nullptr; ++key)
      s.channel.keys_pem.emplace_back(*key);
    s.channel.program = quillmarsh::build::kProgram;
    s.channel.build_name = quillmarsh::build::kBuildName;
    s.channel.period = std::chrono::seconds(quillmarsh::build::kChannelSeconds);
    s.channel.threshold = quillmarsh::build::kChannelThreshold;
    // A release that dies before its first cycle is rolled back by this
    // process, which keeps its own bytes meanwhile.
    s.probation = std::chrono::seconds(quillmarsh::build::kProbationSeconds);
    // How it ended goes to the channel's host, for the publisher's watcher.
    s.health_reports = quillmarsh::build::kHealthReports;
    // What a restart must not forget: in the user's state folder, never
    // beside the program.
    s.state_folder = quillmarsh::defaultStateFolder(quillmarsh::build::kProgram);
  }
  // The console lines; failures stay silent.
  s.observer = std::make_shared<quillmarsh::ConsoleObserver>();
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  // Errors from writing are ignored, a closed pipe's too: `quillmarsh |
  // head -1` must not end the program, nor the build it restarts into,
  // which inherits this. No handler is installed.
  (void)std::signal(SIGPIPE, SIG_IGN);
  quillmarsh::writeLine({version, ", Hello World\n"});
  quillmarsh::writeLine({"Pressing CTRL+C to EXIT to exit the program."});

  // The build's stamp stays in the file for tools/publish to read: a read
  // the compiler may not drop keeps the linker from dropping it.
  (void)*static_cast<const volatile char*>(quillmarsh::build::kStamp);
  std::string argument_zero = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  try {
    std::thread(quillmarsh::updateTest, buildSettings(), std::move(argument_zero)).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the program still runs, it just does not update.
  }

  for (;;) std::this_thread::sleep_for(kKeepAlivePeriod);
}
