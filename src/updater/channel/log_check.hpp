#pragma once

// Whether a channel's manifest is an entry of the channel's log: its
// checkpoint fetched and opened (checkpoint.hpp), held to the one this
// copy took last, and the manifest's inclusion proved from the log's
// tiles (tlog.hpp). What ChannelCore asks before it takes a manifest
// when the channel's log is on.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "quillmarsh/error.hpp"
#include "updater/trust/log/checkpoint.hpp"

namespace quillmarsh {

// The most full tiles kept between checks (8 KiB each): they never change.
inline constexpr size_t kMaxCachedTiles = 64;

// Fetches one document of the log, whole, into *body: at most `cap`
// bytes, a 200 answer only; any failure is the check's.
using LogFetch = std::function<Error(const std::string& url, std::uint64_t cap, std::string* body)>;

// Full tiles by address, kept across checks, at most kMaxCachedTiles (the
// oldest by address dropped first). One thread at a time.
class TileCache {
 public:
  const std::string* find(const std::string& url) const;
  void keep(const std::string& url, std::string bytes);

 private:
  std::map<std::string, std::string> tiles_;
};

// The log of a manifest that came from `manifest_address`: that address
// resolved against "../log/" into *out. kUrl when it cannot be.
Error logAddress(const std::string& manifest_address, std::string* out);

// Proves that `envelope`, whose signed log_index is `index` (kNoLogIndex:
// none), is the entry at that index of the log at `log_base` (ending in
// "log/"): the checkpoint there opened with `keys`; then held to
// `accepted` (origin empty: none taken yet), which it must extend: the
// same origin, at least its size, provably consistent with it; then
// SHA-256(0x00 || envelope) proved its leaf at `index`. Tiles through
// `cache` (null: none kept). Empty on success, with *taken the
// checkpoint. Refusals: kVerification with kNotLogged (no log_index, an
// index outside the log, another entry there), kLogForked (another
// origin, a smaller log, one inconsistent with `accepted`), or
// openCheckpoint's; a fetch's failure as it came. Blocks for the fetches.
Error checkLogged(const LogFetch& fetch, const std::string& log_base, std::string_view envelope,
                  std::uint64_t index, const LogKeys& keys, const Checkpoint& accepted, TileCache* cache,
                  Checkpoint* taken);

}  // namespace quillmarsh
