#pragma once

// What a build restarted on probation is handed by the process that
// started it: the descriptor of its health channel and the variables that
// name it, its staged file, and (by exec) the attempt it must commit.

#include <unistd.h>

namespace quillmarsh {

// The release's end of the health channel, and the variable that names it.
inline constexpr int kHealthFd = STDERR_FILENO + 1;
inline constexpr const char* kHealthVariable = "QUILLMARSH_HEALTH_FD";
// The release's staged file, as its parent started it: what it removes
// when its parent ends before committing it.
inline constexpr const char* kStagedVariable = "QUILLMARSH_STAGED";

// A build restarted by exec on probation: "<milliseconds left> <dev> <ino>
// <fd>\n<staged>\n<target>" (updater/install/exec_release.hpp), or
// "abandoned" for the old build a release returns to.
inline constexpr const char* kExecProbationVariable = "QUILLMARSH_EXEC_PROBATION";

}  // namespace quillmarsh
