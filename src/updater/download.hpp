#pragma once

// The download of a build, as the check cycle makes it: downloadFile's, and
// stoppable.

#include <atomic>
#include <string>
#include <string_view>

#include "quillmarsh/updater.hpp"

namespace quillmarsh {

// downloadFile, aborted once `*cancel` reads true (null: never), within
// about a second, as kCancelled, with the file left as it was and nothing
// beside it. Any thread.
Error downloadBuild(std::string_view url, const std::string& filepath, const TargetBuild& target,
                    const TransferLimits& limits, const std::atomic<bool>* cancel);

}  // namespace quillmarsh
