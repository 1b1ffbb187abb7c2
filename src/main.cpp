// quillmarsh: prints its banner, keeps itself current in the background, and
// stays alive until interrupted.
#include <chrono>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "base/console.hpp"
#include "quillmarsh/build_config.hpp"
#include "updater/check.hpp"

namespace {

constexpr std::string_view version = quillmarsh::build::kVersion;
constexpr auto kKeepAlivePeriod = std::chrono::seconds(5);

// The settings compiled into this build.
quillmarsh::UpdateSettings buildSettings() {
  quillmarsh::UpdateSettings s;
  s.running_version = version;
  s.target_version = quillmarsh::build::kTargetVersion;
  s.url = quillmarsh::build::kUpdateUrl;
  s.target = quillmarsh::TargetBuild{quillmarsh::build::kTargetSha256, quillmarsh::build::kTargetSize};
  s.limits.stall_seconds = quillmarsh::build::kStallSeconds;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  quillmarsh::writeLine({version, ", Hello World\n"});
  quillmarsh::writeLine({"Pressing CTRL+C to EXIT to exit the program."});

  // Both outlive the checker: main never returns.
  static const std::string argument_zero = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  static const quillmarsh::UpdateSettings settings = buildSettings();
  try {
    std::thread(quillmarsh::updateTest, std::cref(settings), std::string_view(argument_zero)).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the program still runs, it just does not update.
  }

  for (;;) std::this_thread::sleep_for(kKeepAlivePeriod);
}
