/*
 * Recomputes a log's Merkle hashes from its tiles and compares them with roots the caller
 * supplies. TileHashes serves the nodes: rangeHash breaks a range into complete subtrees, and
 * completeHash folds each one up from a tile, read once and then kept. checkInclusion rebuilds the
 * root around a given leaf, while checkConsistency draws a proof from the tiles and walks it
 * against the old and new roots. A tile is checked only for its length when read; wrong hashes in
 * it show up as a root that does not match.
 */
#include "updater/trust/log/tlog.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "updater/trust/sha256.hpp"

namespace quillmarsh {
namespace {

Error internal(const std::string& what) { return Error::refused("log proof: " + what); }

// The largest power of two below `n` (n >= 2).
std::uint64_t splitOf(std::uint64_t n) {
  // Strictly below, so both halves hold something and the left one is a complete subtree: 5 and 8
  // both give 4, and 2 gives 1.
  std::uint64_t k = 1;
  while (k * 2 < n) k *= 2;
  return k;
}

bool powerOfTwo(std::uint64_t n) { return n != 0 && (n & (n - 1)) == 0; }

// The root of [lo, hi) with the leaf at `m` taken as `leaf` and every
// other node from the tiles.
// NOLINTNEXTLINE(misc-no-recursion): one call a level of the tree, at most 64 deep
Error rootWith(TileHashes& tree, std::uint64_t lo, std::uint64_t hi, std::uint64_t m, std::string_view leaf,
               std::string* out) {
  // `m` must lie in [lo, hi). For leaf 2 of 5 entries, the tiles give [4,5), [0,2) and [3,4), and
  // the leaf is joined with them on the way back up.
  if (hi - lo == 1) {
    *out = std::string(leaf);
    return {};
  }
  const std::uint64_t k = splitOf(hi - lo);
  std::string left;
  std::string right;
  if (m < lo + k) {
    if (Error e = rootWith(tree, lo, lo + k, m, leaf, &left); !e.ok()) return e;
    if (Error e = tree.rangeHash(lo + k, hi, &right); !e.ok()) return e;
  } else {
    if (Error e = tree.rangeHash(lo, lo + k, &left); !e.ok()) return e;
    if (Error e = rootWith(tree, lo + k, hi, m, leaf, &right); !e.ok()) return e;
  }
  return nodeHash(left, right, out);
}

// RFC 6962's SUBPROOF(m, D[lo:hi], b): the nodes of a consistency proof.
// NOLINTNEXTLINE(misc-no-recursion): one call a level of the tree, at most 64 deep
Error subproof(TileHashes& tree, std::uint64_t m, std::uint64_t lo, std::uint64_t hi, bool whole,
               std::vector<std::string>* proof) {
  // `m` counts the old entries inside [lo, hi) and is no absolute index, hence m - k on the right.
  // `whole` stays true while this range may still be the entire old tree, whose root the checker
  // already holds, so that node is left out. Nodes are added deepest first, the order the checker
  // takes them in: old size 3 of 5 gives [2,3), [3,4), [0,2), [4,5).
  const std::uint64_t n = hi - lo;
  std::string node;
  if (m == n) {
    if (whole) return {};
    if (Error e = tree.rangeHash(lo, hi, &node); !e.ok()) return e;
    proof->push_back(std::move(node));
    return {};
  }
  const std::uint64_t k = splitOf(n);
  if (m <= k) {
    if (Error e = subproof(tree, m, lo, lo + k, whole, proof); !e.ok()) return e;
    if (Error e = tree.rangeHash(lo + k, hi, &node); !e.ok()) return e;
  } else {
    if (Error e = subproof(tree, m - k, lo + k, hi, false, proof); !e.ok()) return e;
    if (Error e = tree.rangeHash(lo, lo + k, &node); !e.ok()) return e;
  }
  proof->push_back(std::move(node));
  return {};
}

Error forked(const std::string& what) { return Error::verification(what, Mismatch::kLogForked); }

}  // namespace

Error leafHash(std::string_view entry, std::string* out) {
  // Leaves are hashed behind a 0x00 byte and inner nodes behind 0x01, so an entry made of two
  // joined hashes cannot pass for a node.
  std::string in(1, '\0');
  in.append(entry);
  return sha256Bytes(in, out);
}

Error nodeHash(std::string_view left, std::string_view right, std::string* out) {
  std::string in(1, '\x01');
  in.append(left);
  in.append(right);
  return sha256Bytes(in, out);
}

// Index 1234067 at level 0 gives "tile/0/x001/x234/067"; a tile of only 5 hashes adds ".p/5".
std::string tilePath(int level, std::uint64_t index, std::uint64_t width) {
  // Groups of three digits from the most significant, each but the last
  // marked with an x.
  std::string digits = std::to_string(index);
  while (digits.size() % 3 != 0) digits.insert(0, 1, '0');
  std::string n;
  for (size_t i = 0; i < digits.size(); i += 3) {
    if (i + 3 < digits.size()) n += "x";
    n += digits.substr(i, 3);
    if (i + 3 < digits.size()) n += "/";
  }
  std::string path = "tile/" + std::to_string(level) + "/" + n;
  if (width < kTileWidth) path += ".p/" + std::to_string(width);
  return path;
}

// The node covers 2^level entries. If kTileHeight is 8, level 10 and index 3 mean hashes 12 to 15
// of tile level 1, folded twice.
Error TileHashes::completeHash(int level, std::uint64_t index, std::string* out) {
  const int tile_level = level / kTileHeight;
  const int within = level % kTileHeight;
  // The hashes of the tile's own level that this node covers.
  const std::uint64_t first = index << within;
  const std::uint64_t count = std::uint64_t{1} << within;
  // Must come before the next line, where a shift by 64 or more would be undefined.
  if (tile_level * kTileHeight >= 64) return internal("a node outside the tree");
  const std::uint64_t at_level = size_ >> (tile_level * kTileHeight);
  if (first + count > at_level) return internal("a node outside the tree");
  const std::uint64_t tile = first / kTileWidth;
  // The last tile of a level may be partial. Its width goes into both the path and the expected
  // length, so a grown tile is a different entry in tiles_.
  const std::uint64_t width = std::min(kTileWidth, at_level - tile * kTileWidth);
  const std::string path = tilePath(tile_level, tile, width);
  auto it = tiles_.find(path);
  if (it == tiles_.end()) {
    std::string bytes;
    if (Error e = read_(path, &bytes); !e.ok()) return e;
    if (bytes.size() != width * kHashBytes)
      return Error::verification("log tile " + path + " holds " + std::to_string(bytes.size()) +
                                     " bytes, not " + std::to_string(width * kHashBytes),
                                 Mismatch::kMalformed);
    it = tiles_.emplace(path, std::move(bytes)).first;
  }
  const std::uint64_t offset = first % kTileWidth;
  std::vector<std::string> hashes;
  hashes.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i)
    hashes.push_back(it->second.substr((offset + i) * kHashBytes, kHashBytes));
  // `count` is a power of two, so each pass pairs up evenly: 4 hashes, then 2, then 1.
  while (hashes.size() > 1) {
    std::vector<std::string> up(hashes.size() / 2);
    for (size_t i = 0; i < up.size(); ++i) {
      if (Error e = nodeHash(hashes[2 * i], hashes[2 * i + 1], &up[i]); !e.ok()) return e;
    }
    hashes = std::move(up);
  }
  *out = std::move(hashes.front());
  return {};
}

// NOLINTNEXTLINE(misc-no-recursion): one call a level of the tree, at most 64 deep
Error TileHashes::rangeHash(std::uint64_t lo, std::uint64_t hi, std::string* out) {
  if (lo >= hi || hi > size_) return internal("a range outside the tree");
  const std::uint64_t n = hi - lo;
  if (powerOfTwo(n)) {
    int level = 0;
    while ((std::uint64_t{1} << level) < n) ++level;
    // A power-of-two length is one node only when it starts at a multiple of itself: [4,8) is a
    // node, [2,6) is not.
    if (lo % n != 0) return internal("a range off its subtree");
    return completeHash(level, lo >> level, out);
  }
  const std::uint64_t k = splitOf(n);
  std::string left;
  std::string right;
  if (Error e = rangeHash(lo, lo + k, &left); !e.ok()) return e;
  if (Error e = rangeHash(lo + k, hi, &right); !e.ok()) return e;
  return nodeHash(left, right, out);
}

Error checkInclusion(TileHashes& tree, std::string_view root, std::uint64_t index, std::string_view leaf) {
  // Also refuses every index of an empty log, so rootWith is not called without a range that holds
  // the index.
  if (index >= tree.size())
    return Error::verification(
        "log entry " + std::to_string(index) + " is past the log's " + std::to_string(tree.size()),
        Mismatch::kNotLogged);
  std::string computed;
  if (Error e = rootWith(tree, 0, tree.size(), index, leaf, &computed); !e.ok()) return e;
  // `leaf` enters the tree as it is, so it must already be a leafHash and not the entry's bytes.
  if (computed != root)
    return Error::verification("log entry " + std::to_string(index) + " is not the manifest",
                               Mismatch::kNotLogged);
  return {};
}

Error checkConsistency(TileHashes& tree, std::uint64_t old_size, std::string_view old_root,
                       std::string_view new_root) {
  const std::uint64_t new_size = tree.size();
  if (old_size > new_size)
    return forked("the log shrank from " + std::to_string(old_size) + " to " + std::to_string(new_size) +
                  " entries");
  // An empty log is a prefix of any log, so there is nothing to prove and no tile is read.
  if (old_size == 0) return {};
  if (old_size == new_size) {
    if (old_root != new_root)
      return forked("the log forked: another root at size " + std::to_string(new_size));
    return {};
  }
  std::vector<std::string> proof;
  if (Error e = subproof(tree, old_size, 0, new_size, true, &proof); !e.ok()) return e;
  // RFC 9162, 2.1.4.2.
  if (powerOfTwo(old_size)) proof.insert(proof.begin(), std::string(old_root));
  // The positions of the last old and last new entry, moved up a level with each step. Old size 3
  // of 5 starts at 2 and 4: [3,4) joins sr only, [0,2) completes fr and joins sr, and [4,5)
  // completes sr as sn reaches 0.
  std::uint64_t fn = old_size - 1;
  std::uint64_t sn = new_size - 1;
  // While the old position is a right child, its parent is complete in the old tree and already
  // covered by the first proof node.
  while ((fn & 1) != 0) {
    fn >>= 1;
    sn >>= 1;
  }
  std::string fr = proof.front();
  std::string sr = proof.front();
  for (size_t i = 1; i < proof.size(); ++i) {
    const std::string& c = proof[i];
    if (sn == 0) return forked("the log forked: a proof too long");
    // Here `c` is a left sibling that both trees contain, so it goes into both hashes. In the
    // other branch it lies to the right, among entries only the new tree has, and fr stays as it
    // is.
    if ((fn & 1) != 0 || fn == sn) {
      if (Error e = nodeHash(c, fr, &fr); !e.ok()) return e;
      if (Error e = nodeHash(c, sr, &sr); !e.ok()) return e;
      if ((fn & 1) == 0) {
        // With fn equal to sn and even, the node has no right sibling and rises unchanged, so
        // those levels are skipped.
        while ((fn & 1) == 0 && fn != 0) {
          fn >>= 1;
          sn >>= 1;
        }
      }
    } else {
      if (Error e = nodeHash(sr, c, &sr); !e.ok()) return e;
    }
    fn >>= 1;
    sn >>= 1;
  }
  // fr ties the proof to the root accepted before and sr to the new one; a non-zero sn means the
  // proof ended below the top.
  if (fr != old_root || sr != new_root || sn != 0)
    return forked("the log forked: size " + std::to_string(new_size) + " does not extend the " +
                  std::to_string(old_size) + " entries accepted");
  return {};
}

}  // namespace quillmarsh
