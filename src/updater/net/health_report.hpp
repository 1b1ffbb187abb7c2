#pragma once

// How a probation ended, told to the channel's host: one GET of
// health/<version>/<outcome> beside the manifest, which a static host
// answers 404 and logs. The publisher's watcher reads those logs
// (tools/publish --watch) and halts a release that the fleet rolls back.

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>

#include "quillmarsh/error.hpp"
#include "quillmarsh/types.hpp"
#include "updater/net/transport.hpp"

namespace quillmarsh {

// The outcomes a report names.
inline constexpr std::string_view kHealthOk = "ok";
inline constexpr std::string_view kHealthRolledBack = "rolled-back";

// The longest a report may take, connection included.
inline constexpr std::chrono::seconds kHealthReportDeadline{3};

// "health/<version>/<outcome>" resolved against `manifest_address`, the
// address the manifest in force came from, into *out. Fails as resolveUrl
// does. Any thread.
Error healthAddress(std::string_view manifest_address, std::string_view version, std::string_view outcome,
                    std::string* out);

// One GET of `address`: no query, no cookie, no header but the client's
// own defaults, so that nothing tells one copy from another; never tried
// again, and over within kHealthReportDeadline (sooner once `cancel`, which
// may be null, reads true). Its body is read and dropped. Empty once an
// answer came, whatever its status (404 is the usual one); otherwise the
// fetch's error. Sent through `transport`, borrowed for the call. Any
// thread; blocks for the request.
Error sendHealthReport(Transport& transport, std::string_view address, const TransferLimits& limits,
                       const std::atomic<bool>* cancel);

}  // namespace quillmarsh
