// quillmarsh: prints its banner, keeps itself current in the background, and
// stays alive until interrupted. This file holds only the build's settings;
// the program is src/program/run_program.cpp.
#include "config/build_config.hpp"
#include "program/run_program.hpp"

int main(int argc, char** argv) {
  namespace build = quillmarsh::build;
  // The build's stamp stays in the file for tools/publish to read: a read
  // the compiler may not drop keeps the linker from dropping it.
  (void)*static_cast<const volatile char*>(build::kStamp);
  quillmarsh::BuildSettings settings;
  settings.version = build::kVersion;
  settings.target_version = build::kTargetVersion;
  settings.target_sha256 = build::kTargetSha256;
  settings.target_size = build::kTargetSize;
  settings.update_url = build::kUpdateUrl;
  settings.stall_seconds = build::kStallSeconds;
  settings.program = build::kProgram;
  settings.build_name = build::kBuildName;
  settings.channel_url = build::kChannelUrl;
  settings.channel_keys = build::kChannelKeys;
  settings.channel_seconds = build::kChannelSeconds;
  settings.channel_threshold = build::kChannelThreshold;
  settings.channel_log = build::kChannelLog;
  settings.log_witnesses = build::kLogWitnesses;
  settings.log_witness_threshold = build::kLogWitnessThreshold;
  settings.probation_seconds = build::kProbationSeconds;
  settings.health_reports = build::kHealthReports;
  settings.restart_exec = build::kRestartExec;
  settings.install_window_start = build::kInstallWindowStart;
  settings.install_window_end = build::kInstallWindowEnd;
  settings.max_bytes_per_second = build::kMaxBytesPerSecond;
  settings.tree_root = build::kTreeRoot;
  quillmarsh::runProgram(settings, argc, argv);
}
