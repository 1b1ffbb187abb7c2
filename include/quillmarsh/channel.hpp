#pragma once

// Needs C++17 or later: an older standard is refused here, once, before
// anything it could not read.
#if __cplusplus < 201703L
#ifndef QUILLMARSH_REFUSED_STANDARD
#define QUILLMARSH_REFUSED_STANDARD
#error "quillmarsh needs C++17 or later: compile with -std=c++17 or newer"
#endif
#else

// A signed release channel, followed on its own or by an Updater. Part of
// quillmarsh/updater.hpp; include that.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quillmarsh/error.hpp"
#include "quillmarsh/types.hpp"

namespace quillmarsh {

class ChannelCore;  // the library's own

// A signed release channel: one manifest at `url`, a DSSE envelope signed
// with ECDSA P-256 by the publisher, naming for each build the version to
// be at and where to fetch it.
struct ChannelSettings {
  // Absolute http:// or https://; empty: no channel. Several addresses of
  // the same manifest may be given, separated by ';' (a ';' of an address
  // itself written %3B): the first is preferred, the others are tried in
  // an order of the copy's own when it fails (see Channel::refresh).
  std::string url;
  std::vector<std::string> keys_pem;  // P-256 public keys ("openssl pkey -pubout")
  std::string program;                // the manifest's "program" must be this
  std::string build_name;             // this build's entry in "builds", e.g. "quillmarsh-linux"
  // Between fetches of the manifest, each wait spread by up to ±10%; the
  // fetch is made at the check cycle nearest the wait's end (within half a
  // cycle of it), so a period of UpdateSettings::period or shorter means
  // one fetch each cycle. A host's Retry-After is kept to the letter.
  std::chrono::seconds period{300};
  // How many distinct keys of `keys_pem` must have signed a manifest, from
  // 1 to their number: each key counts once, however many signatures it
  // made or keyids name it.
  int threshold = 1;
  // The channel's transparency log (at the manifest's address resolved
  // against "../log/", for each address alike): when true, a manifest is
  // taken only as the log's entry at its "log_index", proved from the
  // log's tiles under a checkpoint signed by `threshold` distinct keys of
  // `keys_pem` and cosigned by `log_witness_threshold` distinct witnesses
  // of `log_witnesses_pem`, and consistent with the last checkpoint taken
  // (an Updater's copy keeps it in its state file across restarts; a
  // Channel made alone, for its life; a log that shrank or forked is
  // refused, Mismatch::kLogForked). A log that cannot be read
  // fails the fetch as the manifest's own failure would.
  bool log = false;
  // The witnesses' P-256 public keys, as keys_pem; only with `log`.
  std::vector<std::string> log_witnesses_pem;
  // How many distinct witnesses of `log_witnesses_pem` must cosign a
  // checkpoint: from 0 to their number; only with `log`.
  int log_witness_threshold = 0;
};

// Follows one channel: fetches its manifest, verifies it and keeps the one
// it last accepted, with its ETag and the highest serial seen. A manifest is
// accepted only if it is at most 64 KiB, its payload type is the
// manifest's, signatures verify under `threshold` distinct pinned keys
// (at most 16 signatures are read), it is for
// `program`, has not expired, its serial is at most 2^53-1 (a larger one
// is refused, naming it) and not below the highest accepted,
// its entry for `build_name` is valid, and that entry's version is not
// older than `running_version` (SemVer precedence) unless the entry names
// `running_version` in its "downgrade" (Release::downgrade_from). Its clock is the
// system's, and a fetch runs to its end. Move-only (a moved-from Channel may only be destroyed or
// assigned to); one thread at a time.
class Channel {
 public:
  Channel(ChannelSettings settings, std::string running_version, TransferLimits limits = {});
  ~Channel();
  Channel(Channel&&) noexcept;
  Channel& operator=(Channel&&) noexcept;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Fetches the manifest now, a conditional GET once one was accepted, and
  // verifies it. With several addresses, the fetch moves on to the next
  // when one cannot be reached, stalls, answers 404, 408, 429 or 5xx, or
  // serves a manifest that is refused (one whose serial is below the
  // highest accepted included, so that a mirror that froze holds no copy
  // back), and a host that answered 429 or 503 with Retry-After is passed
  // over for that long (at most an hour) while another may be asked; the
  // result is the last address's. Empty on success: a new manifest accepted, or a 304 for
  // the one in force. Otherwise why: kVerification with the Mismatch for a
  // refused manifest (kExpired too when the one in force ran out), the
  // fetch's error, or kRefused for settings it cannot use (no key, a key
  // that is not P-256, a running version that is not SemVer). A failure
  // leaves the last accepted manifest in force until it expires. Sets
  // *in_force (null: not read) to the build in force afterwards, its url
  // resolved against the manifest's final address; cleared when none is,
  // and when this copy is outside the share of the fleet that the build is
  // rolled out to (rolloutPercent), so that a copy that would not take it
  // is not told of it. This copy is the file the process runs with this
  // machine's identity, as the Updater places it; where the system cannot
  // name that file (a portable build), every copy is told. Blocks for the
  // fetch.
  Error refresh(Release* in_force);

  // The build the manifest in force names, without fetching, into *out
  // (null: not read): false, with *out cleared, when none is accepted, it
  // has expired, or this copy is outside its rollout (see refresh).
  bool current(Release* out) const;

  // The share of the fleet, 0 to 100, that the manifest in force lets take
  // its build now, by the system's clock: its entry's "rollout" gives
  // {"percent": N}, or a schedule {"start": "<UTC time>", "steps":
  // [[hours, percent], ...]} whose last step come by then is in force (0
  // before the first); 100 without one. 0 when none is in force. Whether this copy is in that share is the
  // cycle's to decide, from the copy's own identity.
  int rolloutPercent() const;

  // The serial and the expiry of the manifest in force: 0 and the epoch
  // when none is.
  std::uint64_t serial() const;
  std::chrono::system_clock::time_point expires() const;

 private:
  std::unique_ptr<ChannelCore> core_;  // what the check cycle follows too, with its own clock
};

}  // namespace quillmarsh

#endif  // C++17 or later
