/*
 * Proves a manifest's envelope to be an entry of a log, from documents got through the caller's
 * fetch. The checkpoint is opened first, since its size and root are what the proofs are then held
 * to. Both proofs read tiles through one tree, which asks the cache before it fetches. *taken is
 * written only once every step has passed, so a refusal leaves it as it was.
 */
#include "updater/channel/log_check.hpp"

#include <utility>

#include "updater/net/url.hpp"
#include "updater/trust/log/note.hpp"
#include "updater/trust/log/tlog.hpp"
#include "updater/trust/manifest.hpp"

namespace quillmarsh {

// The pointer is into the map: a later keep may drop or overwrite its bytes, so copy them first.
const std::string* TileCache::find(const std::string& url) const {
  auto it = tiles_.find(url);
  return it == tiles_.end() ? nullptr : &it->second;
}

void TileCache::keep(const std::string& url, std::string bytes) {
  // Room is made only for an address not yet held, so overwriting a tile drops no other.
  if (tiles_.size() >= kMaxCachedTiles && tiles_.find(url) == tiles_.end()) tiles_.erase(tiles_.begin());
  tiles_[url] = std::move(bytes);
}

Error logAddress(const std::string& manifest_address, std::string* out) {
  // The last segment and one folder go: /a/b/manifest gives /a/log/.
  return resolveUrl(manifest_address, "../log/", out);
}

Error checkLogged(const LogFetch& fetch, const std::string& log_base, std::string_view envelope,
                  std::uint64_t index, const LogKeys& keys, const Checkpoint& accepted, TileCache* cache,
                  Checkpoint* taken) {
  if (index == kNoLogIndex) return Error::verification("manifest names no log_index", Mismatch::kNotLogged);
  std::string note;
  if (Error e = fetch(log_base + "checkpoint", kMaxNoteBytes, &note); !e.ok()) return e;
  Checkpoint now;
  if (Error e = openCheckpoint(note, keys, &now); !e.ok()) return e;
  if (!accepted.origin.empty() && now.origin != accepted.origin)
    return Error::verification(
        "the log forked: its origin is " + now.origin.substr(0, 128) + ", not " + accepted.origin,
        Mismatch::kLogForked);
  TileHashes tree(now.size, [&](const std::string& path, std::string* bytes) {
    const std::string url = log_base + path;
    if (const std::string* kept = cache != nullptr ? cache->find(url) : nullptr) {
      *bytes = *kept;
      return Error();
    }
    if (Error e = fetch(url, kMaxTileBytes, bytes); !e.ok()) return e;
    // A partial tile grows into another address; a full one is for ever.
    if (cache != nullptr && bytes->size() == kMaxTileBytes && path.find(".p/") == std::string::npos)
      cache->keep(url, *bytes);
    return Error();
  });
  // With no checkpoint taken before, there is nothing to extend, and the first one rests on
  // openCheckpoint alone.
  if (!accepted.origin.empty()) {
    if (Error e = checkConsistency(tree, accepted.size, accepted.root, now.root); !e.ok()) return e;
  }
  std::string leaf;
  if (Error e = leafHash(envelope, &leaf); !e.ok()) return e;
  if (Error e = checkInclusion(tree, now.root, index, leaf); !e.ok()) return e;
  *taken = std::move(now);
  return {};
}

}  // namespace quillmarsh
