#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace quillmarsh {

// What the downloaded body must be, byte for byte.
struct TargetBuild {
  std::string_view sha256_hex;  // 64 lowercase hex digits
  std::uint64_t size = 0;       // exact length in bytes
};

// Limits on one transfer; the defaults are the build's.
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
// `filepath` (see StagedFile: links followed, mode and owner kept). The
// status code is not looked at; only the bytes decide.
//
// The body streams to a file beside `filepath` while it is hashed, and the
// transfer stops as soon as it passes the pinned size, so memory stays
// constant and an endless body costs at most `target.size` bytes of disk.
// On any failure (no response, wrong or short or long body, stall or
// trickle, a file
// that cannot be written) `filepath` is left as it was and nothing is left
// beside it. Blocks for the whole transfer. Any thread may call it; calls
// share nothing but the loaded libraries.
Error downloadFile(std::string_view url, const std::string& filepath, const TargetBuild& target,
                   const TransferLimits& limits = {});

// The no-proxy list handed to libcurl: the environment's no_proxy (or
// NO_PROXY) with the local machine added, or "*" when that is what it says.
std::string noProxyList(const char* env_no_proxy);

}  // namespace quillmarsh
