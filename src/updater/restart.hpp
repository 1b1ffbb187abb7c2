#pragma once

// The restart as a build on probation is started: with a descriptor its
// health is reported on, and the child's process id.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "quillmarsh/updater.hpp"

namespace quillmarsh {

// The environment variable that names the health descriptor of a build on
// probation, and the descriptor's number in the child.
inline constexpr const char* kHealthVariable = "QUILLMARSH_HEALTH_FD";
inline constexpr int kChildHealthFd = 3;

// restart, with `health_fd` (-1: none) handed to the child as its
// descriptor 3 and named in its environment, and *child (may be null) set
// to the child's process id once it runs. The child's environment never
// carries this process's own health variable on. Any thread.
Error restartWatched(std::string_view argument_zero, const std::string& program, UpdateObserver* observer,
                     int health_fd, pid_t* child);

}  // namespace quillmarsh
