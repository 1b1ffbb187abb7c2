#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "updater/download.hpp"

namespace quillmarsh {

// What the checker works with; a program fills it from its build settings.
// Plain data, borrowed: the texts must outlive the checker.
struct UpdateSettings {
  std::string_view running_version;
  std::string_view target_version;
  std::string_view url;
  TargetBuild target;
  std::chrono::nanoseconds period{std::chrono::seconds(5)};
  TransferLimits limits;
};

// True unless the two versions are the same bytes: no trimming, no case
// folding, no ordering.
bool versionsDiffer(std::string_view running, std::string_view target);

// The file that starting `argument_zero` runs: the name itself when it holds
// a slash, otherwise the first executable regular file of that name in the
// directories of `search_path` (colon-separated; an empty entry is the
// working directory; null means the system's default path), as execvp looks
// it up. Fails with ENOENT when there is none.
Error findProgram(std::string_view argument_zero, const char* search_path, std::string* out);

// The update checker. Forever: sleeps one period, writes "[test] <running>",
// and when the versions differ writes "[update!!!]", downloads the target
// over the file argument zero runs and, once that succeeded, restarts from
// it and returns. A failed attempt is silent and tried again next period.
// Runs on its own thread; reads `settings` and `argument_zero`, which must
// outlive it.
void updateTest(const UpdateSettings& settings, std::string_view argument_zero);

}  // namespace quillmarsh
