#include "updater/channel/channel_settings.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "quillmarsh/version.hpp"
#include "updater/net/mirrors.hpp"
#include "updater/net/url.hpp"
#include "updater/trust/manifest.hpp"
#include "updater/trust/signature.hpp"

namespace quillmarsh {

Error checkChannelSettings(const ChannelSettings& c, std::string_view running_version) {
  const std::vector<std::string> addresses = splitAddresses(c.url);
  if (addresses.empty() || !std::all_of(addresses.begin(), addresses.end(),
                                        [](const std::string& a) { return isAbsoluteHttp(a, true); }))
    return Error::refused(
        "channel.url must be absolute http:// or https:// addresses, one or more separated by ';'");
  if (c.keys_pem.empty()) return Error::refused("a channel without keys");
  std::vector<PublicKey> keys;
  for (const std::string& pem : c.keys_pem) {
    PublicKey key;
    if (!parsePublicKey(pem, &key).ok())
      return Error::refused("channel.keys_pem must each be a P-256 public key");
    keys.push_back(std::move(key));
  }
  if (c.threshold < 1 || static_cast<size_t>(c.threshold) > distinctKeys(keys))
    return Error::refused("channel.threshold must be from 1 to the number of distinct channel.keys_pem");
  if (!c.log && (!c.log_witnesses_pem.empty() || c.log_witness_threshold != 0))
    return Error::refused("channel.log_witnesses_pem and channel.log_witness_threshold are for channel.log");
  std::vector<PublicKey> witnesses;
  for (const std::string& pem : c.log_witnesses_pem) {
    PublicKey key;
    if (!parsePublicKey(pem, &key).ok())
      return Error::refused("channel.log_witnesses_pem must each be a P-256 public key");
    witnesses.push_back(std::move(key));
  }
  if (c.log_witness_threshold < 0 || static_cast<size_t>(c.log_witness_threshold) > distinctKeys(witnesses))
    return Error::refused(
        "channel.log_witness_threshold must be from 0 to the number of distinct channel.log_witnesses_pem");
  if (!isSemVer(running_version))
    return Error::refused(
        "the running version (UpdateSettings::running_version) must be a Semantic "
        "Versioning 2.0.0 version with a channel, not '" +
        std::string(running_version.substr(0, 64)) + "'");
  if (c.program.empty() || c.build_name.empty())
    return Error::refused("channel.program and channel.build_name must be set");
  return {};
}

}  // namespace quillmarsh
