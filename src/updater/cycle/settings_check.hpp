#pragma once

// The one check of an UpdateSettings, made by Updater::start and
// updateTest before the cycle runs: every layer below takes the settings
// as checked here.

#include "quillmarsh/updater.hpp"

namespace quillmarsh {

// Empty when the cycle can run with `settings`; otherwise kRefused, saying
// why. Any thread.
Error checkSettings(const UpdateSettings& settings);

}  // namespace quillmarsh
