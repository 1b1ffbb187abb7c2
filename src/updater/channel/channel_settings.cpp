/*
 * Refuses channel settings that could not be followed, one rule after another: addresses, signing
 * keys and their threshold, the log's witnesses, the running version, then the program and build
 * names. The first rule broken gives the answer, so a later fault shows only once the earlier ones
 * are mended. Both key lists go through one helper, given a different least threshold and
 * different field names.
 */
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
namespace {

// Whether each of `pems` is a P-256 public key and `threshold` is from
// `least` to the number of distinct ones; refused naming the fields.
Error checkKeys(const std::vector<std::string>& pems, int threshold, int least, const std::string& field,
                const std::string& threshold_field) {
  std::vector<PublicKey> keys;
  for (const std::string& pem : pems) {
    PublicKey key;
    if (!parsePublicKey(pem, &key).ok()) return Error::refused(field + " must each be a P-256 public key");
    keys.push_back(std::move(key));
  }
  // The lower bound is tested first, so a negative threshold never reaches the cast, which would
  // turn it into a huge size_t. A key listed twice counts once and allows a threshold of 1, not 2.
  if (threshold < least || static_cast<size_t>(threshold) > distinctKeys(keys))
    return Error::refused(threshold_field + " must be from " + std::to_string(least) +
                          " to the number of distinct " + field);
  return {};
}

}  // namespace

Error checkChannelSettings(const ChannelSettings& c, std::string_view running_version) {
  const std::vector<std::string> addresses = splitAddresses(c.url);
  if (addresses.empty() || !std::all_of(addresses.begin(), addresses.end(),
                                        [](const std::string& a) { return isAbsoluteHttp(a, true); }))
    return Error::refused(
        "channel.url must be absolute http:// or https:// addresses, one or more separated by ';'");
  // Without this, an empty list would be refused over its threshold, as none from 1 up fits 0
  // keys.
  if (c.keys_pem.empty()) return Error::refused("a channel without keys");
  if (Error e = checkKeys(c.keys_pem, c.threshold, 1, "channel.keys_pem", "channel.threshold"); !e.ok())
    return e;
  if (!c.log && (!c.log_witnesses_pem.empty() || c.log_witness_threshold != 0))
    return Error::refused("channel.log_witnesses_pem and channel.log_witness_threshold are for channel.log");
  // Runs with the log off too: an empty list with threshold 0 passes.
  if (Error e = checkKeys(c.log_witnesses_pem, c.log_witness_threshold, 0, "channel.log_witnesses_pem",
                          "channel.log_witness_threshold");
      !e.ok())
    return e;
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
