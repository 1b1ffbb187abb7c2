// A copy's check that a manifest is the log's entry, against Go's log
// (tests/vectors/tlog.json) under checkpoints python3-cryptography signed
// (tests/vectors/tlog_notes.json), and the checkpoint its state keeps.
#include "updater/channel/log_check.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support.hpp"
#include "updater/trust/base64.hpp"
#include "updater/trust/log/tlog.hpp"
#include "updater/trust/manifest.hpp"
#include "updater/trust/state.hpp"

namespace quillmarsh {
namespace {

// The slash at the end matters: paths such as "checkpoint" and "tile/0/002" are appended to it
// with nothing in between.
constexpr const char* kLogBase = "http://log.test/log/";

// Go's log served at kLogBase, its checkpoint the one signed for `size`
// (or "forked"), every request counted.
class ServedLog {
 public:
  // Loads the tiles, roots and keys but puts no checkpoint in place. Until serve() is called, a
  // request for the checkpoint is answered 404 like any other unknown address.
  ServedLog() {
    const auto read = [](const std::string& name) {
      return nlohmann::json::parse(qmtest::readFile(std::string(QUILLMARSH_VECTORS) + "/" + name));
    };
    const nlohmann::json tiles = read("tlog.json");
    notes_ = read("tlog_notes.json");
    for (const auto& [path, data] : tiles.at("tiles").items()) {
      std::string bytes;
      EXPECT_TRUE(decodeBase64(data.get<std::string>(), &bytes)) << path;
      files_[std::string(kLogBase) + path] = bytes;
    }
    // The roots are keyed by the log's size in decimal, as in the vector file, and held as decoded
    // bytes, so they compare directly with a Checkpoint's root.
    for (const auto& [size, root] : tiles.at("roots").items()) {
      EXPECT_TRUE(decodeBase64(root.get<std::string>(), &roots_[size])) << size;
    }
    for (const char* name : {"A", "W1", "W2"}) {
      PublicKey key;
      EXPECT_TRUE(parsePublicKey(notes_.at("keys").at(name).get<std::string>(), &key).ok()) << name;
      (name[0] == 'A' ? channel_ : witnesses_).push_back(key);
    }
  }

  // There is one checkpoint address, so each call replaces what the last one served while the
  // tiles stay as they are. That is how a test makes the same log seem to shrink or fork.
  void serve(const std::string& checkpoint) {
    files_[std::string(kLogBase) + "checkpoint"] = notes_.at("checkpoints").at(checkpoint).get<std::string>();
  }

  // The function returned holds a pointer to this object, which must outlive it. An address is
  // noted before it is looked up, so a request that fails counts too.
  LogFetch fetch() {
    return [this](const std::string& url, std::uint64_t cap, std::string* body) {
      asked.push_back(url);
      auto it = files_.find(url);
      if (it == files_.end()) return Error::httpStatus("GET " + url, 404, "answered 404");
      // A body of exactly `cap` bytes passes. On either error *body is left as it was.
      if (it->second.size() > cap) return Error::verification("over the cap", Mismatch::kLong);
      *body = it->second;
      return Error();
    };
  }

  // Hands out pointers to the member vectors, good only while this object lives.
  LogKeys keys() const { return {&channel_, 1, &witnesses_, 2}; }
  // `size` is both the number and the key of its root, so it must be one of the sizes in the
  // vectors. "forked" works for serve() but not here, where std::stoull would throw.
  Checkpoint at(const std::string& size) const {
    return {notes_.at("origin").get<std::string>(), std::stoull(size), roots_.at(size)};
  }
  void drop(const std::string& path) { files_.erase(std::string(kLogBase) + path); }

  std::vector<std::string> asked;

 private:
  nlohmann::json notes_;
  std::map<std::string, std::string> files_;
  std::map<std::string, std::string> roots_;
  std::vector<PublicKey> channel_;
  std::vector<PublicKey> witnesses_;
};

std::string entryAt(std::uint64_t i) { return "quillmarsh log vector entry " + std::to_string(i) + "\n"; }

TEST(LogCheckTest, TakesAnEntryUnderACheckpointThatExtendsTheOneTaken) {
  ServedLog log;
  log.serve("1000");
  // Shared by all the cases, so a later one may find tiles an earlier one read.
  TileCache cache;
  struct Case {
    std::string name;
    Checkpoint accepted;
    std::uint64_t index;
    std::string envelope;
    Mismatch refused;  // kDigest: taken
  };
  const Checkpoint none;
  Checkpoint other_origin = log.at("300");
  // Size and root stay true, so the origin alone has to cause the refusal.
  other_origin.origin = "quillmarsh.log/another/stable";
  Checkpoint other_root = log.at("300");
  // One flipped bit, with the right origin and size: only a proof from size 300 to size 1000 can
  // show that this root is not the log's.
  other_root.root[0] = static_cast<char>(other_root.root[0] ^ 1);
  // A log of 1000 entries has the indexes 0 to 999, so 999 is the last one taken and 1000 the
  // first refused. Entry 701 is in the log, yet is refused at index 700: the place has to match as
  // well as the bytes.
  const std::vector<Case> cases = {
      {"first use", none, 700, entryAt(700), Mismatch::kDigest},
      {"extends 300", log.at("300"), 999, entryAt(999), Mismatch::kDigest},
      {"extends 1", log.at("1"), 0, entryAt(0), Mismatch::kDigest},
      {"the same checkpoint", log.at("1000"), 256, entryAt(256), Mismatch::kDigest},
      {"another entry at its index", log.at("300"), 700, entryAt(701), Mismatch::kNotLogged},
      {"an index past the log", log.at("300"), 1000, entryAt(1000), Mismatch::kNotLogged},
      {"no log_index", log.at("300"), kNoLogIndex, entryAt(0), Mismatch::kNotLogged},
      {"another origin", other_origin, 0, entryAt(0), Mismatch::kLogForked},
      {"a root at 300 that is not the log's", other_root, 0, entryAt(0), Mismatch::kLogForked},
  };
  for (const Case& c : cases) {
    // New for each case, so that an empty origin after a refusal shows nothing was written to it.
    Checkpoint taken;
    const Error e =
        checkLogged(log.fetch(), kLogBase, c.envelope, c.index, log.keys(), c.accepted, &cache, &taken);
    if (c.refused == Mismatch::kDigest) {
      EXPECT_TRUE(e.ok()) << c.name << ": " << e.toString();
      EXPECT_EQ(taken.size, 1000U) << c.name;
      EXPECT_EQ(taken.root, log.at("1000").root) << c.name;
    } else {
      EXPECT_TRUE(e.is(c.refused)) << c.name << ": " << e.toString();
      EXPECT_TRUE(taken.origin.empty()) << c.name;
    }
  }
}

TEST(LogCheckTest, AShrunkOrForkedLogIsRefused) {
  ServedLog log;
  Checkpoint taken;
  log.serve("513");
  // The null cache shows that a check can do without one.
  Error e = checkLogged(log.fetch(), kLogBase, entryAt(0), 0, log.keys(), log.at("1000"), nullptr, &taken);
  EXPECT_TRUE(e.is(Mismatch::kLogForked) && e.what().find("shrank from 1000 to 513") != std::string::npos)
      << e.toString();
  // Of the size taken with another root, and larger with a root that does
  // not extend it.
  log.serve("forked");
  // Both sizes are 1000 here, so the roots themselves must differ; the next check starts from 513
  // and needs a proof between the two sizes.
  e = checkLogged(log.fetch(), kLogBase, entryAt(0), 0, log.keys(), log.at("1000"), nullptr, &taken);
  EXPECT_TRUE(e.is(Mismatch::kLogForked)) << e.toString();
  e = checkLogged(log.fetch(), kLogBase, entryAt(0), 0, log.keys(), log.at("513"), nullptr, &taken);
  EXPECT_TRUE(e.is(Mismatch::kLogForked)) << e.toString();
}

TEST(LogCheckTest, ALogThatCannotBeReadIsTheCheckFailing) {
  ServedLog log;
  Checkpoint taken;
  // The empty checkpoint stands for a first use. The fetch's own 404 has to come through as an
  // HTTP error, not as a verdict on the log.
  Error e = checkLogged(log.fetch(), kLogBase, entryAt(0), 0, log.keys(), {}, nullptr, &taken);
  EXPECT_EQ(e.kind(), ErrorKind::kHttpStatus) << "no checkpoint: " << e.toString();
  log.serve("1000");
  // A full tile holds 256 hashes, so this one covers entries 512 to 767, and entry 600 cannot be
  // proved without it.
  log.drop("tile/0/002");
  e = checkLogged(log.fetch(), kLogBase, entryAt(600), 600, log.keys(), {}, nullptr, &taken);
  EXPECT_EQ(e.kind(), ErrorKind::kHttpStatus) << "a tile missing: " << e.toString();
  EXPECT_TRUE(taken.origin.empty());
}

TEST(LogCheckTest, AFewRequestsAndFullTilesReadOnce) {
  ServedLog log;
  log.serve("1000");
  TileCache cache;
  Checkpoint taken;
  ASSERT_TRUE(
      checkLogged(log.fetch(), kLogBase, entryAt(700), 700, log.keys(), log.at("300"), &cache, &taken).ok());
  // The checkpoint, and for the proofs the level-0 tiles 000 to 003 and
  // the level-1 partial tile.
  EXPECT_LE(log.asked.size(), 6U) << ::testing::PrintToString(log.asked);
  // Leaves only the second check's requests to look at, while the cache keeps its tiles.
  log.asked.clear();
  ASSERT_TRUE(
      checkLogged(log.fetch(), kLogBase, entryAt(700), 700, log.keys(), log.at("1000"), &cache, &taken).ok());
  // A partial tile has ".p/" in its path and may be asked for again, as may the checkpoint.
  for (const std::string& url : log.asked) {
    EXPECT_TRUE(url.find(".p/") != std::string::npos || url == std::string(kLogBase) + "checkpoint")
        << "a full tile read again: " << url;
  }
}

// The file name and the channel folder both go, and "log/" takes their place, with the closing
// slash that a log's base needs.
TEST(LogCheckTest, TheLogSitsBesideTheChannelFolder) {
  std::string at;
  ASSERT_TRUE(logAddress("https://h.test/updates/channel/stable.json", &at).ok());
  EXPECT_EQ(at, "https://h.test/updates/log/");
}

TEST(LogCheckTest, TheStateKeepsTheLargerCheckpointOfTheFirstOrigin) {
  qmtest::TempDir t;
  const std::string program = t / "prog";
  qmtest::writeFile(program, "a program", 0755);
  const StateFile state(t / "state", program);
  ServedLog log;
  CopyMemory got;
  CopyMemory update;
  update.log = log.at("300");
  ASSERT_TRUE(state.save(update, &got).ok());
  update.log = log.at("1000");
  ASSERT_TRUE(state.save(update, &got).ok());
  update.log = log.at("513");  // smaller: kept out
  // Keeping a checkpoint out is no error: the save still succeeds.
  ASSERT_TRUE(state.save(update, &got).ok());
  update.log = log.at("1000");
  // Size and root equal those already kept, so only the origin read back below can show an
  // overwrite.
  update.log.origin = "quillmarsh.log/another/stable";  // another origin: kept out
  ASSERT_TRUE(state.save(update, &got).ok());
  // Read back from the file, not taken from what save() put in `got`.
  CopyMemory loaded;
  ASSERT_TRUE(state.load(&loaded).ok());
  EXPECT_EQ(loaded.log.origin, log.at("1000").origin);
  EXPECT_EQ(loaded.log.size, 1000U);
  EXPECT_EQ(loaded.log.root, log.at("1000").root);
  // A checkpoint the file cannot hold is the file corrupt.
  std::string text = qmtest::readFile(state.path());
  // The text searched for is 8 characters long, so `at` is the first character of the root's
  // value. Two characters replace two, and the JSON still parses: it is the value that load() must
  // refuse.
  const size_t at = text.find(R"("root":")") + 8;
  text.replace(at, 2, "zz");
  qmtest::writeFile(state.path(), text, 0600);
  EXPECT_TRUE(state.load(&loaded).is(Mismatch::kMalformed));
}

}  // namespace
}  // namespace quillmarsh
