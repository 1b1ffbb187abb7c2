/*
 * Drives a BodySink over a real staged file and a digest, hands it pseudo-random bodies in pieces
 * and compares both results with the body. The sink is started, fed, finished and destroyed before
 * the digest is read and the file committed. A second test drops a sink that was neither finished
 * nor committed, and expects an empty folder.
 */
#include "updater/transfer/sink.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support.hpp"

namespace quillmarsh {
namespace {

// What a sink feeds: a staged file and a digest.
struct Destination {
  StagedFile file;
  Sha256 hash;
  bool Open(const std::string& path) {
    return StagedFile::create(path, &file).ok() && Sha256::begin(&hash).ok();
  }
};

TEST(BodySinkTest, FileAndDigestGetEveryByteInOrder) {
  constexpr size_t kBuffer = size_t{512} * 1024;  // the sink's own buffer size
  // The sizes lie around whole buffers, and the last piece is larger than one: 3 * 524288 + 5
  // bytes arrive as 1048576 and then 524293.
  struct Case {
    size_t size;
    size_t piece;  // bytes handed over per add, as the network delivers them
  } cases[] = {
      {0, 1},
      {1, 1},
      {16384, 16384},
      {kBuffer, 16384},
      {kBuffer + 1, 16384},
      {kBuffer - 1, 7},
      {4 * kBuffer, 16384},
      {9 * kBuffer + 123, 16384},
      {3 * kBuffer + 5, kBuffer * 2},
  };
  for (const Case& c : cases) {
    qmtest::TempDir t;
    const std::string body = qmtest::pseudoRandom(c.size, static_cast<unsigned>(c.size));
    Destination d;
    ASSERT_TRUE(d.Open(t / "prog"));
    {
      BodySink sink(&d.file, &d.hash);
      ASSERT_TRUE(sink.start().ok());
      for (size_t at = 0; at < body.size(); at += c.piece) {
        ASSERT_TRUE(sink.add(body.data() + at, std::min(c.piece, body.size() - at)).ok()) << c.size;
      }
      ASSERT_TRUE(sink.finish().ok()) << c.size;
    }
    EXPECT_EQ(d.hash.finishHex(), qmtest::sha256Hex(body)) << c.size << " bytes in pieces of " << c.piece;
    ASSERT_TRUE(d.file.commit().ok());
    EXPECT_TRUE(qmtest::readFile(t / "prog") == body) << c.size << " bytes in pieces of " << c.piece;
  }
}

TEST(BodySinkTest, AbandonedSinkStopsItsWorkersAndLeavesNothing) {
  qmtest::TempDir t;
  const std::string body = qmtest::pseudoRandom(size_t{3} * 512 * 1024, 3);
  {
    // Declared before the sink and so destroyed after it, since the sink was given pointers to its
    // members.
    Destination d;
    ASSERT_TRUE(d.Open(t / "prog"));
    BodySink sink(&d.file, &d.hash);
    ASSERT_TRUE(sink.start().ok());
    ASSERT_TRUE(sink.add(body.data(), body.size()).ok());
  }  // neither finished nor committed, as when a transfer fails
  EXPECT_EQ(qmtest::listDir(t.path()), std::vector<std::string>{});
}

}  // namespace
}  // namespace quillmarsh
