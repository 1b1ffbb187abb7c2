#pragma once

#include <cstdint>
#include <string_view>

namespace quillmarsh {

// What a build of the program is compiled with: src/main.cpp fills it from
// the generated config/build_config.hpp, so that the program's own code
// depends on no setting and a build that differs only in its settings
// compiles main.cpp alone. The texts are the build's constants; `channel_keys`
// is a null-terminated list of PEM texts.
struct BuildSettings {
  std::string_view version;
  std::string_view target_version;
  std::string_view target_sha256;
  std::uint64_t target_size = 0;
  std::string_view update_url;
  int stall_seconds = 0;
  std::string_view program;
  std::string_view build_name;
  // Empty: the pinned target above.
  std::string_view channel_url;
  const char* const* channel_keys = nullptr;
  int channel_seconds = 0;
  int channel_threshold = 0;
  // The channel's log: on, its witnesses' keys (null-ended, each the
  // base64 of a DER SubjectPublicKeyInfo, a PEM's body: the build's PEM
  // blocks are its channel keys alone) and how many must cosign.
  bool channel_log = false;
  const char* const* log_witnesses = nullptr;
  int log_witness_threshold = 0;
  int probation_seconds = 0;
  bool health_reports = false;
  // Always restart by exec; false: as the environment says.
  bool restart_exec = false;
  // The install window, minutes of local time (both 0: any time), and the
  // downloads' cap in bytes a second (0: none).
  int install_window_start = 0;
  int install_window_end = 0;
  std::uint64_t max_bytes_per_second = 0;
  // The folder the program updates whole (UpdateSettings::tree_root);
  // empty: its file alone.
  std::string_view tree_root;
};

// The program: prints the banner, starts the checker on a thread of its
// own with `build`'s settings and the path it was started as (argv[0]),
// and stays alive until the process is ended. Never returns. Call it once,
// from main().
[[noreturn]] void runProgram(const BuildSettings& build, int argc, char** argv);

}  // namespace quillmarsh
