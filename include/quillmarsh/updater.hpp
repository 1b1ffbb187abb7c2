#pragma once

// quillmarsh: a program that keeps itself current. The one header a program
// includes; link the CMake target quillmarsh::updater (pkg-config:
// quillmarsh). libcurl, and libcrypto where SHA-256 comes from it, are
// loaded when the first download begins: a program that never updates never
// maps them, and this header needs neither's.
//
// Nothing here throws. Every call that can fail returns a quillmarsh::Error,
// empty on success.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "quillmarsh/error.hpp"

namespace quillmarsh {

// What a downloaded body must be, byte for byte: pinned by the caller, who
// got both from the build it publishes (tools/publish prints them).
struct TargetBuild {
  std::string_view sha256_hex;  // 64 hex digits, either case; borrowed for the call
  std::uint64_t size = 0;       // exact length in bytes; 0 refuses every body
};

// Limits on one transfer.
struct TransferLimits {
  long connect_seconds = 30;  // a connection not made by then fails
  // A transfer fails once it has averaged less than `min_bytes_per_second`
  // for `stall_seconds`: one that stops, and one that trickles, alike.
  long stall_seconds = 60;
  long min_bytes_per_second = 1024;
};

// Fetches `url` with an HTTP/1.1 GET (redirects to http or https followed, at
// most ten; gzip accepted and decoded; proxy from the environment, never for
// the local machine) and, once the decoded body has exactly `target.size`
// bytes and the digest `target.sha256_hex`, makes it the content of
// `filepath`: written beside it, flushed, and renamed over it, with its mode
// and, where the process may, its owner kept; symbolic links are followed and
// kept. The status code is not looked at; only the bytes decide.
//
// Memory stays constant whatever the body; a body that passes the pinned
// size is cut off at once. On any failure (no response, a wrong, short or
// long body, a stall or a trickle, a file that cannot be written) `filepath`
// is left as it was and nothing is left beside it. Blocks for the whole
// transfer. Any thread may call it; calls share nothing but the loaded
// libraries.
Error downloadFile(std::string_view url, const std::string& filepath, const TargetBuild& target,
                   const TransferLimits& limits = {});

// The argument a restarted process receives after argument zero.
inline constexpr std::string_view kRestartFlag = "-graceful";

// Writes the line "[restart]  <argument_zero> [-graceful]" to standard
// output, then starts `program` (a path; no search-path lookup, no shell)
// with the arguments {argument_zero, "-graceful"}, standard input from the
// null device, standard output and error shared with this process, and this
// process's environment, working directory, process group and session; no
// other descriptor of the program's own is inherited. A start refused with
// ETXTBSY (the file briefly open for writing elsewhere) is tried again over
// at most 1.27 s. Does not wait for the child and never collects it.
// Returns the start's error, empty once the child runs. Any thread may call it.
Error restart(std::string_view argument_zero, const std::string& program);

// The file that starting `argument_zero` runs: the name itself when it holds
// a slash, otherwise the first executable regular file of that name in the
// directories of `search_path` (colon-separated; an empty entry is the
// working directory; null means the system's default path), as execvp looks
// it up. Fails with ENOENT when there is none. Any thread may call it.
Error findProgram(std::string_view argument_zero, const char* search_path, std::string* out);

// True unless the two versions are the same bytes: no trimming, no case
// folding, no ordering.
bool versionsDiffer(std::string_view running, std::string_view target);

// What the check cycle works with; the program fills it from wherever it
// keeps its settings.
struct UpdateSettings {
  std::string running_version;  // this build's own version
  std::string target_version;   // the version to be at; updates while they differ
  std::string url;              // an absolute http:// address of the target build
  std::string target_sha256;    // its SHA-256, 64 hex digits
  std::uint64_t target_size = 0;
  std::chrono::nanoseconds period{std::chrono::seconds(5)};
  TransferLimits limits;
};

// The check cycle. Forever: sleeps one period, writes "[test] <running
// version>" to standard output, and when the versions differ writes
// "[update!!!]", downloads the target over the file that `argument_zero`
// runs (found with findProgram and $PATH) and, once that succeeded,
// restarts from it and returns. A failed attempt is silent and tried again
// next period; nothing else ends it. Blocks: start it on a thread of its
// own, `std::thread(quillmarsh::updateTest, settings, argument_zero)`,
// which keeps copies of both and so may be detached.
void updateTest(const UpdateSettings& settings, const std::string& argument_zero);

}  // namespace quillmarsh
