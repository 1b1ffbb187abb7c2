// downloadFile: the public primitive, one transfer of a pinned build over
// a connection of its own.
#include <string>
#include <string_view>

#include "quillmarsh/primitives.hpp"
#include "updater/net/transport.hpp"
#include "updater/transfer/intake.hpp"
#include "updater/transfer/transfer.hpp"

namespace quillmarsh {

Error downloadFile(std::string_view url, const std::string& filepath, const TargetBuild& target,
                   const TransferLimits& limits) {
  HttpTransport transport;
  Transfer transfer;
  const BodyKey key{target.sha256, target.size, target.sha256};
  return transfer.run(
      transport, url, key, [&](std::unique_ptr<Intake>* out) { return stageBuild(filepath, target, out); },
      limits, TransferOptions{});
}

}  // namespace quillmarsh
