#pragma once

// The restart as a build on probation is started: with a descriptor its
// health is reported on, and the child's process id.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/env.hpp"
#include "quillmarsh/observer.hpp"

namespace quillmarsh {

// Starts refused with ETXTBSY (spawns and execs alike) are tried this many
// times in all, the pauses between them doubling: at most 1.27 s of waiting.
inline constexpr int kBusyAttempts = 8;
inline constexpr std::chrono::milliseconds kFirstBusyPause{10};

// restart, with `health_fd` (-1: none) handed to the child as its
// descriptor kHealthFd, named in its environment, and the child put in a
// process group of its own; *child (may be null) set to the child's
// process id once it runs. `program` is the file started, argument zero
// what the child is told it is. The child's environment never carries
// this process's own health variable on. The start goes through `env`,
// and the pauses between starts refused as busy are `clock`'s. Any thread.
Error restartWatched(std::string_view argument_zero, const std::string& program, UpdateObserver* observer,
                     int health_fd, pid_t* child, Clock& clock = systemClock(), Env& env = currentEnv());

}  // namespace quillmarsh
