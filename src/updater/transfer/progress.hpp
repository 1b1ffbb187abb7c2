#pragma once

#include <algorithm>
#include <cstdint>

namespace quillmarsh {

// What a transfer that broke off must have moved a body of `size` bytes
// forward by to count as progress: 1 MiB, or 1% of the body where that is
// smaller, and at least a byte. Progress is taken up at once
// (ReleaseDownload) and earns the next attempt without a backoff
// (Admission::forgives).
inline constexpr std::uint64_t kEnoughProgress = std::uint64_t{1} << 20;

inline bool movedEnough(std::uint64_t moved, std::uint64_t size) {
  return moved >= std::max<std::uint64_t>(1, std::min(kEnoughProgress, size / 100));
}

}  // namespace quillmarsh
