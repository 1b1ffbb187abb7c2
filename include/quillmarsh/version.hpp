#pragma once

// Needs C++17 or later: an older standard is refused here, once, before
// anything it could not read.
#if __cplusplus < 201703L
#ifndef QUILLMARSH_REFUSED_STANDARD
#define QUILLMARSH_REFUSED_STANDARD
#error "quillmarsh needs C++17 or later: compile with -std=c++17 or newer"
#endif
#else

// Versions as the cycle compares them: the bytes for a pinned target,
// Semantic Versioning 2.0.0 for a channel. Part of quillmarsh/updater.hpp;
// include that.

#include <string_view>

namespace quillmarsh {

// True unless the two versions are the same bytes: no trimming, no case
// folding, no ordering.
bool versionsDiffer(std::string_view running, std::string_view target);

// True when `version` is a version under Semantic Versioning 2.0.0:
// MAJOR.MINOR.PATCH, numbers without leading zeros, then optionally "-" and
// dot-separated pre-release identifiers (numeric ones without leading
// zeros) and "+" and dot-separated build identifiers.
bool isSemVer(std::string_view version);

// SemVer 2.0.0 precedence of two valid versions, build metadata ignored:
// negative when `a` comes before `b`, 0 when equal, positive when `a` is
// newer. Meaningless for invalid versions: check them with isSemVer.
int compareSemVer(std::string_view a, std::string_view b);

}  // namespace quillmarsh

#endif  // C++17 or later
