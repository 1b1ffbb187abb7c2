// The channel log's checkpoint and proofs, against notes signed by
// python3-cryptography (tests/vectors/tlog_notes_gen.py) and a log built
// by Go's golang.org/x/mod/sumdb/tlog (tests/vectors/tlog_gen.go).
#include "updater/trust/log/tlog.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support.hpp"
#include "updater/trust/base64.hpp"
#include "updater/trust/log/checkpoint.hpp"
#include "updater/trust/log/note.hpp"
#include "updater/trust/signature.hpp"

namespace quillmarsh {
namespace {

nlohmann::json tlogVectors(const std::string& name) {
  return nlohmann::json::parse(qmtest::readFile(std::string(QUILLMARSH_VECTORS) + "/" + name));
}

std::string unbase64(const std::string& text) {
  std::string out;
  // EXPECT and not ASSERT, as ASSERT's bare return does not compile in a function that returns a
  // value. On bad base64 the test is marked failed and goes on with what out holds.
  EXPECT_TRUE(decodeBase64(text, &out)) << text;
  return out;
}

// What a refusal of openCheckpoint is called in the vectors.
std::string outcomeOf(const Error& e) {
  if (e.ok()) return "ok";
  for (const auto& [name, m] :
       std::vector<std::pair<std::string, Mismatch>>{{"malformed", Mismatch::kMalformed},
                                                     {"signature", Mismatch::kSignature},
                                                     {"threshold", Mismatch::kThreshold},
                                                     {"unwitnessed", Mismatch::kUnwitnessed}}) {
    if (e.is(m)) return name;
  }
  // Any other error keeps its own words, so the failed comparison prints the reason.
  return "other: " + e.toString();
}

TEST(CheckpointTest, SignedNotesAsTheVectorsSay) {
  const nlohmann::json v = tlogVectors("tlog_notes.json");
  std::map<std::string, PublicKey> keys;
  for (const auto& [name, pem] : v.at("keys").items()) {
    ASSERT_TRUE(parsePublicKey(pem.get<std::string>(), &keys[name]).ok()) << name;
  }
  const auto pinned = [&keys](const nlohmann::json& names) {
    std::vector<PublicKey> out;
    for (const auto& n : names) out.push_back(keys.at(n.get<std::string>()));
    return out;
  };
  // A floor on the count, so that a cut or empty vector file can't pass by running no cases.
  ASSERT_GE(v.at("cases").size(), 20U);
  for (const auto& c : v.at("cases")) {
    const std::string name = c.at("name").get<std::string>();
    const std::vector<PublicKey> channel = pinned(c.at("channel"));
    const std::vector<PublicKey> witnesses = pinned(c.at("witnesses"));
    // LogKeys takes the two lists by address, so channel and witnesses have to live as long as log
    // is used.
    LogKeys log{&channel, c.at("channel_threshold").get<size_t>(), &witnesses,
                c.at("witness_threshold").get<size_t>()};
    Checkpoint got;
    const Error e = openCheckpoint(c.at("note").get<std::string>(), log, &got);
    EXPECT_EQ(outcomeOf(e), c.at("expect").get<std::string>()) << name << ": " << e.toString();
    if (e.ok()) {
      EXPECT_EQ(got.origin, v.at("origin").get<std::string>()) << name;
      EXPECT_EQ(got.size, c.at("size").get<std::uint64_t>()) << name;
      EXPECT_EQ(got.root, unbase64(v.at("root").get<std::string>())) << name;
    }
  }
}

TEST(CheckpointTest, WitnessNameFromItsKeyAlone) {
  const nlohmann::json v = tlogVectors("tlog_notes.json");
  PublicKey w;
  ASSERT_TRUE(parsePublicKey(v.at("keys").at("W1").get<std::string>(), &w).ok());
  // Sixteen hex digits are the first 8 bytes of the digest of the key's spki bytes.
  EXPECT_EQ(witnessName(w), "quillmarsh-witness/" + qmtest::sha256Hex(w.spki).substr(0, 16));
}

TEST(CheckpointTest, NoteCapsAndForms) {
  SignedNote split;
  // An em dash in UTF-8, a space, the name k, a space and base64. "AAAAAAA=" decodes to 5 bytes, a
  // 4-byte key hash and one byte of signature; the last row's "AAAAAA==" gives 4 and leaves no
  // signature.
  const std::string line = "\xe2\x80\x94 k " + std::string("AAAAAAA=") + "\n";
  struct Case {
    std::string name;
    std::string note;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"one line", "text\n\n" + line, true},
      {"blank lines in the text: the last one splits", "a\n\nb\n\n" + line, true},
      {"over the byte cap", "text\n\n" + std::string(kMaxNoteBytes, 'a') + "\n", false},
      {"as many lines as taken",
       "text\n\n" +
           [&] {
             std::string s;
             // Exactly the cap; the next row's <= adds one line more, so the two rows pin the
             // limit from both sides.
             for (size_t i = 0; i < kMaxNoteSignatures; ++i) s += line;
             return s;
           }(),
       true},
      {"one line too many",
       "text\n\n" +
           [&] {
             std::string s;
             for (size_t i = 0; i <= kMaxNoteSignatures; ++i) s += line;
             return s;
           }(),
       false},
      {"invalid UTF-8", "te\xff\n\n" + line, false},
      {"an overlong form", "te\xc0\xaf\n\n" + line, false},
      {"a carriage return", "text\r\n\n" + line, false},
      {"no space after the dash", "text\n\n\xe2\x80\x94k AAAAAAA=\n", false},
      {"four bytes only", "text\n\n\xe2\x80\x94 k AAAAAA==\n", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(splitNote(c.note, &split).ok(), c.ok) << c.name;
    if (c.ok) {
      // The text keeps its final newline, and the blank line between it and the signatures is
      // dropped. This is checked on success alone, since back() on an empty string is undefined.
      EXPECT_EQ(split.text.back(), '\n') << c.name;
    }
  }
  ASSERT_TRUE(splitNote("a\n\nb\n\n" + line, &split).ok());
  EXPECT_EQ(split.text, "a\n\nb\n");
}

// A log as Go wrote it: its tiles by path, its entries by rule.
struct GoLog {
  std::map<std::string, std::string> tiles;
  std::map<std::uint64_t, std::string> roots;
  std::vector<std::string> paths_read;

  TileReader reader() {
    // The reader holds this GoLog's address, so it must not outlive it, and a changed copy needs a
    // reader() of its own.
    return [this](const std::string& path, std::string* bytes) {
      paths_read.push_back(path);
      // find and not [], which would add an empty tile for an unknown path and hide that it is
      // missing.
      auto it = tiles.find(path);
      if (it == tiles.end()) return Error::verification("no tile " + path, Mismatch::kShort);
      *bytes = it->second;
      return Error();
    };
  }
};

// The vector's roots cover these exact bytes, newline included, so a change here breaks the
// inclusion checks.
std::string entryOf(std::uint64_t i) { return "quillmarsh log vector entry " + std::to_string(i) + "\n"; }

GoLog goLog(const nlohmann::json& v) {
  GoLog log;
  for (const auto& [path, data] : v.at("tiles").items()) log.tiles[path] = unbase64(data.get<std::string>());
  for (const auto& [size, root] : v.at("roots").items())
    log.roots[std::stoull(size)] = unbase64(root.get<std::string>());
  return log;
}

TEST(TlogTest, TilePathsAsTlogTilesWritesThem) {
  // A full tile of 256 leaves its width out; a narrower one ends in .p/ and the width. The index
  // is written in groups of three digits, with x before each group but the last: 1234067 becomes
  // x001/x234/067.
  EXPECT_EQ(tilePath(0, 0, 256), "tile/0/000");
  EXPECT_EQ(tilePath(1, 5, 7), "tile/1/005.p/7");
  EXPECT_EQ(tilePath(0, 1234067, 256), "tile/0/x001/x234/067");
  EXPECT_EQ(tilePath(2, 1000, 255), "tile/2/x001/000.p/255");
}

TEST(TlogTest, InclusionFromGoTiles) {
  const nlohmann::json v = tlogVectors("tlog.json");
  GoLog log = goLog(v);
  ASSERT_GE(v.at("inclusion").size(), 40U);
  for (const auto& c : v.at("inclusion")) {
    const auto index = c.at("index").get<std::uint64_t>();
    const auto size = c.at("size").get<std::uint64_t>();
    const std::string at = std::to_string(index) + " of " + std::to_string(size);
    TileHashes tree(size, log.reader());
    std::string leaf;
    ASSERT_TRUE(leafHash(entryOf(index), &leaf).ok());
    EXPECT_TRUE(checkInclusion(tree, log.roots.at(size), index, leaf).ok()) << at;
    // A few requests: at most a full and a partial tile per level.
    EXPECT_LE(tree.tilesRead(), size > 256 ? 4U : 1U) << at;
    // Another entry's bytes at that index, and this entry at another.
    std::string other;
    ASSERT_TRUE(leafHash(entryOf(index + 1), &other).ok());
    EXPECT_TRUE(checkInclusion(tree, log.roots.at(size), index, other).is(Mismatch::kNotLogged)) << at;
    // With one entry, (0 + 1) % 1 is index 0 again, the right place, so there would be nothing to
    // refuse.
    if (size > 1) {
      EXPECT_TRUE(checkInclusion(tree, log.roots.at(size), (index + 1) % size, leaf).is(Mismatch::kNotLogged))
          << at;
    }
    // The index here is one past the last entry, as indexes run from 0 to size - 1.
    EXPECT_TRUE(checkInclusion(tree, log.roots.at(size), size, leaf).is(Mismatch::kNotLogged)) << at;
  }
}

TEST(TlogTest, ConsistencyFromGoTiles) {
  const nlohmann::json v = tlogVectors("tlog.json");
  GoLog log = goLog(v);
  ASSERT_GE(v.at("consistency").size(), 80U);
  for (const auto& c : v.at("consistency")) {
    const auto old_size = c.at("old").get<std::uint64_t>();
    const auto new_size = c.at("new").get<std::uint64_t>();
    const std::string at = std::to_string(old_size) + " to " + std::to_string(new_size);
    TileHashes tree(new_size, log.reader());
    EXPECT_TRUE(checkConsistency(tree, old_size, log.roots.at(old_size), log.roots.at(new_size)).ok()) << at;
    // Another old root, another new one, and the way back.
    std::string wrong = log.roots.at(old_size);
    // One bit changes in the first byte here and one in the last of the 32 below, so comparing
    // just a part of the root would be caught.
    wrong[0] = static_cast<char>(wrong[0] ^ 1);
    EXPECT_TRUE(checkConsistency(tree, old_size, wrong, log.roots.at(new_size)).is(Mismatch::kLogForked))
        << at;
    wrong = log.roots.at(new_size);
    wrong[31] = static_cast<char>(wrong[31] ^ 1);
    EXPECT_TRUE(checkConsistency(tree, old_size, log.roots.at(old_size), wrong).is(Mismatch::kLogForked))
        << at;
    // At equal sizes the way back is the same check that passed above.
    if (old_size != new_size) {
      TileHashes back(old_size, log.reader());
      EXPECT_TRUE(checkConsistency(back, new_size, log.roots.at(new_size), log.roots.at(old_size))
                      .is(Mismatch::kLogForked))
          << at;
    }
  }
}

TEST(TlogTest, ATileThatLiesOrIsCutIsCaught) {
  const nlohmann::json v = tlogVectors("tlog.json");
  GoLog log = goLog(v);
  std::string leaf;
  ASSERT_TRUE(leafHash(entryOf(700), &leaf).ok());
  // Entry 700 of 1000: its siblings lie in tile/0/002 and the level-1
  // partial tile; a flipped bit in the first makes another root.
  GoLog lying = log;
  // 700 is 2 * 256 + 188, so tile 2 holds its leaf, among entries 512 to 767. Byte 5 belongs to
  // the first 32-byte hash, entry 512's, which feeds the same level-1 hash.
  lying.tiles["tile/0/002"][5] = static_cast<char>(lying.tiles["tile/0/002"][5] ^ 1);
  TileHashes lied(1000, lying.reader());
  EXPECT_TRUE(checkInclusion(lied, log.roots.at(1000), 700, leaf).is(Mismatch::kNotLogged));
  GoLog cut = log;
  // 1000 entries fill three level-0 tiles, hence a level-1 tile three hashes wide, 96 bytes. At 95
  // it is refused as malformed and not as a wrong root.
  cut.tiles["tile/1/000.p/3"].pop_back();
  TileHashes short_tile(1000, cut.reader());
  EXPECT_TRUE(checkInclusion(short_tile, log.roots.at(1000), 700, leaf).is(Mismatch::kMalformed));
  GoLog missing = log;
  // The last 1000 - 768 = 232 leaves sit in this partial tile, which the root's right edge needs.
  // The reader's kShort must come through and not turn into kNotLogged, so that a lost tile is
  // told from an entry that isn't there.
  missing.tiles.erase("tile/0/003.p/232");
  TileHashes unread(1000, missing.reader());
  const Error e = checkInclusion(unread, log.roots.at(1000), 700, leaf);
  EXPECT_TRUE(e.is(Mismatch::kShort)) << e.toString();
}

}  // namespace
}  // namespace quillmarsh
