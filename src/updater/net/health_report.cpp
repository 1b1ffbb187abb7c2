#include "updater/net/health_report.hpp"

#include <algorithm>
#include <cstdint>

#include "updater/net/fetch.hpp"
#include "updater/net/transport.hpp"
#include "updater/net/url.hpp"

namespace quillmarsh {
namespace {

// A body is only read to its end, never kept.
class Drop final : public BodyReceiver {
 public:
  Error receive(const char* data, size_t n) override {
    (void)data;
    (void)n;
    return {};
  }
};

// What a host's answer to a report may bring: an error page.
constexpr std::uint64_t kReportBodyCap = 64ULL * 1024;

}  // namespace

Error healthAddress(std::string_view manifest_address, std::string_view version, std::string_view outcome,
                    std::string* out) {
  return resolveUrl(manifest_address, "health/" + std::string(version) + "/" + std::string(outcome), out);
}

Error sendHealthReport(Transport& transport, std::string_view address, const TransferLimits& limits,
                       const std::atomic<bool>* cancel) {
  FetchBounds bounds = FetchBounds::forBody(kReportBodyCap);
  bounds.deadline = kHealthReportDeadline;
  bounds.cancel = cancel;
  // No connection attempt outlasts the report's own bound.
  TransferLimits bounded = limits;
  bounded.connect_timeout = std::min(bounded.connect_timeout, kHealthReportDeadline);
  Drop drop;
  FetchResponse response;
  return transport.get(address, bounded, bounds, FetchRequest{}, &drop, &response);
}

}  // namespace quillmarsh
