#pragma once

// The channel log's Merkle tree (RFC 6962 hashes) as C2SP tlog-tiles
// serves it: tiles of 256 hashes, read on demand, and the inclusion and
// consistency proofs a copy checks, each node they need read out of the
// tiles (partial tiles too). Nothing here fetches: the reader it is given
// does. Every hash is 32 bytes.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "quillmarsh/error.hpp"

namespace quillmarsh {

inline constexpr int kTileHeight = 8;
inline constexpr std::uint64_t kTileWidth = std::uint64_t{1} << kTileHeight;
inline constexpr size_t kHashBytes = 32;
// A full tile's bytes: the most a tile may be.
inline constexpr std::uint64_t kMaxTileBytes = kTileWidth * kHashBytes;
// The largest tree size a checkpoint may state, 2^63-1.
inline constexpr std::uint64_t kMaxTreeSize = (std::uint64_t{1} << 63) - 1;

// SHA-256(0x00 || entry) and SHA-256(0x01 || left || right) into *out.
// Fail only when the digest cannot be had. Any thread.
Error leafHash(std::string_view entry, std::string* out);
Error nodeHash(std::string_view left, std::string_view right, std::string* out);

// The path of the hash tile at `level`, `index`, holding `width` hashes
// (from 1 to 256; 256 is a full tile): "tile/<L>/<N>[.p/<W>]", N as
// tlog-tiles writes it ("x001/x234/067").
std::string tilePath(int level, std::uint64_t index, std::uint64_t width);

// Reads one tile whole, by its path, into *bytes; any error stops the
// proof that asked and is its answer.
using TileReader = std::function<Error(const std::string& path, std::string* bytes)>;

// The hashes of a tree of `size` leaves, read from its tiles through
// `read`, each tile read at most once per object and checked for its
// length (kVerification kMalformed otherwise). What the tiles say is
// trusted by nobody: a proof built of them holds only when it reaches a
// signed root. Owns its tiles; one thread at a time.
class TileHashes {
 public:
  TileHashes(std::uint64_t size, TileReader read) : size_(size), read_(std::move(read)) {}

  std::uint64_t size() const { return size_; }

  // MTH(D[lo:hi]) into *out, for 0 <= lo < hi <= size, lo a multiple of
  // the largest power of two below or at hi - lo (as the tree splits it).
  Error rangeHash(std::uint64_t lo, std::uint64_t hi, std::string* out);

  // How many tiles were read.
  size_t tilesRead() const { return tiles_.size(); }

 private:
  // The hash of the complete subtree of 2^level leaves from index << level.
  Error completeHash(int level, std::uint64_t index, std::string* out);

  std::uint64_t size_;
  TileReader read_;
  std::map<std::string, std::string> tiles_;  // by path
};

// Whether `leaf` (leafHash of the entry) is the leaf at `index` of the
// tree whose root is `root`, its siblings read from `tree`: empty when it
// is; kVerification with Mismatch::kNotLogged when it is not (an index
// outside the tree included); a tile's failure as it came. Any thread,
// one at a time per `tree`.
Error checkInclusion(TileHashes& tree, std::string_view root, std::uint64_t index, std::string_view leaf);

// Whether the tree of `old_size` leaves and root `old_root` is a prefix
// of the one of tree.size() leaves and root `new_root`, the proof's nodes
// read from `tree`: empty when it is (a tree of 0 leaves is a prefix of
// every one); kVerification with Mismatch::kLogForked when it is not, or
// when the new tree is smaller; a tile's failure as it came.
Error checkConsistency(TileHashes& tree, std::uint64_t old_size, std::string_view old_root,
                       std::string_view new_root);

}  // namespace quillmarsh
