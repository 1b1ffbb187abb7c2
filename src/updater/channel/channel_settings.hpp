#pragma once

// The channel's part of the one check of the settings: what a channel
// needs of its ChannelSettings and of the version it runs, checked before
// it is followed. checkSettings (cycle/settings_check.cpp) calls it for an
// Updater and updateTest; the public Channel, which runs without either,
// calls it when it is made. ChannelCore takes what passed as checked.

#include <string>
#include <string_view>

#include "quillmarsh/channel.hpp"
#include "quillmarsh/error.hpp"

namespace quillmarsh {

// Empty when a channel can be followed with `channel` by a copy running
// `running_version`: one or more absolute http:// or https:// addresses
// (splitAddresses), at least one key, each a P-256 public key, a threshold
// from 1 to the number of distinct keys, with `log` witnesses that are
// each a P-256 public key and a witness threshold from 0 to their
// distinct number (without `log`, neither), a running version that is SemVer
// 2.0.0, and a program and build name. Otherwise kRefused, naming the
// field (as "channel.<field>", "running_version"). Its period is the
// cycle's, checked by checkSettings. Any thread.
Error checkChannelSettings(const ChannelSettings& channel, std::string_view running_version);

}  // namespace quillmarsh
