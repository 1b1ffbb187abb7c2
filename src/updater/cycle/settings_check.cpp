/*
 * Turns down settings the update cycle could not run with, returning the first fault as a refusal
 * that says what must change, or an empty Error when none is found. Rules common to both modes
 * come first; then a pinned target returns from its own branch, so the checks after it, on the
 * channel, the state folder and the probation, apply to a channel alone. Establishing first that
 * exactly one of the two modes is set is what lets the rest branch on `pinned`.
 */
#include "updater/cycle/settings_check.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "base/text.hpp"
#include "updater/channel/channel_settings.hpp"
#include "updater/net/request_headers.hpp"
#include "updater/net/url.hpp"
#include "updater/trust/sha256.hpp"

namespace quillmarsh {

namespace {

// What a path segment of the published layout may be.
bool isVersionText(std::string_view v) {
  // The dots need their own test because the character set allows them, and as a path segment they
  // would name a folder instead of a version. "1.4.0-rc1+7" passes; "", ".." and "1/2" do not.
  return !v.empty() && v != "." && v != ".." && std::all_of(v.begin(), v.end(), [](char c) {
    return isAlnum(c) || c == '.' || c == '_' || c == '+' || c == '-';
  });
}

// The shortest probation that a restarted build, which reaches its first
// cycle one period after its start, can pass.
constexpr std::chrono::seconds kLeastProbation{10};

}  // namespace

Error checkSettings(const UpdateSettings& settings) {
  const bool pinned = !settings.target.version.empty();
  const bool channel = !settings.channel.url.empty();
  // Equal flags mean both are set or neither is, and `pinned` then tells which message fits.
  if (pinned == channel)
    return Error::refused(pinned ? "settings with both a target and a channel"
                                 : "settings with neither a target nor a channel");
  if (settings.period.count() <= 0) return Error::refused("UpdateSettings::period must be positive");
  if (settings.limits.connect_timeout.count() <= 0 || settings.limits.stall_time.count() <= 0)
    return Error::refused("TransferLimits::connect_timeout and stall_time must be positive");
  // Minute 1439 is the last one accepted: 1440 is already 24 hours. Start and end are tested
  // separately, and their order is not.
  const auto in_day = [](std::chrono::minutes m) { return m.count() >= 0 && m < std::chrono::hours(24); };
  if (!in_day(settings.install_window.start) || !in_day(settings.install_window.end))
    return Error::refused("UpdateSettings::install_window: start and end must be minutes from 0 to 1439");
  // A zero on either side skips the comparison. The minimum is known to be positive before the
  // cast, so a negative value cannot turn into a huge unsigned one. A cap of 500 under a minimum
  // of 1000 is refused; equal values pass.
  if (settings.max_bytes_per_second > 0 && settings.limits.min_bytes_per_second > 0 &&
      settings.max_bytes_per_second < static_cast<std::uint64_t>(settings.limits.min_bytes_per_second))
    return Error::refused(
        "UpdateSettings::max_bytes_per_second is below TransferLimits::min_bytes_per_second: every download "
        "would stall");
  if (settings.release_stdin && *settings.release_stdin < 0)
    return Error::refused("UpdateSettings::release_stdin must be a descriptor (0 or above), or unset");
  for (const auto& [name, value] : settings.headers) {
    if (Error e = checkHeader(name, value); !e.ok())
      return Error::refused("UpdateSettings::headers: " + e.what());
  }
  if (settings.tree_root && (pinned || settings.tree_root->empty()))
    return Error::refused("UpdateSettings::tree_root needs a channel, and a path");
  // A folder is staged and swapped in one attempt: it is never held staged.
  if (settings.tree_root &&
      (settings.install == Install::kWhenDownloaded || !settings.install_window.empty()))
    return Error::refused(
        "UpdateSettings::tree_root: a folder build is installed as it is fetched, so neither "
        "Install::kWhenDownloaded nor an install_window applies to it");
  if (pinned) {
    const Release& t = settings.target;
    if (!isVersionText(t.version) || !isVersionText(settings.running_version))
      return Error::refused(
          "UpdateSettings::running_version and target.version must use only [0-9A-Za-z._+-]");
    // With the target already running, followPinned never gets as far as fetching it, so its
    // address, digest and size may be left blank.
    if (!versionsDiffer(settings.running_version, t.version)) return {};
    if (!isAbsoluteHttp(t.url, false))
      return Error::refused("target.url must be an absolute http:// address");
    if (!isSha256Hex(t.sha256)) return Error::refused("target.sha256 must be 64 hex digits");
    if (t.size == 0) return Error::refused("target.size must be the build's size in bytes, not 0");
    return {};
  }
  const ChannelSettings& c = settings.channel;
  if (Error e = checkChannelSettings(c, settings.running_version); !e.ok()) return e;
  if (c.period.count() <= 0) return Error::refused("channel.period must be positive");
  // Unset and empty both pass, and the test for empty also keeps the look at the first character
  // within the string.
  if (settings.state_folder && !settings.state_folder->empty() && (*settings.state_folder)[0] != '/')
    return Error::refused(
        "UpdateSettings::state_folder must be an absolute path, unset for the system's, or empty for no "
        "state");
  // Zero turns probation off and passes; 9 s and negative values are refused, 10 s is the least
  // that is accepted.
  if (settings.probation.count() < 0 ||
      (settings.probation.count() > 0 && settings.probation < kLeastProbation))
    return Error::refused("UpdateSettings::probation must be 0 (none) or at least 10 s");
  return {};
}

}  // namespace quillmarsh
