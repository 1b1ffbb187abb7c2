// Patches: zstd frames, each against the whole old build, decoded as they
// arrive; and the download that puts a patched build in place only once
// both the patch and the result are exactly what the manifest says.
#include "updater/transfer/patch.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/mapped_file.hpp"
#include "quillmarsh/updater.hpp"
#include "support.hpp"
#include "updater/net/fetch.hpp"
#include "updater/net/transport.hpp"
#include "updater/transfer/intake.hpp"
#include "updater/transfer/transfer.hpp"

namespace quillmarsh {
namespace {

// Collects what the decoder hands on; fails once it holds `fail_after`.
class Collect : public BodyReceiver {
 public:
  explicit Collect(size_t fail_after = SIZE_MAX) : fail_after_(fail_after) {}
  Error receive(const char* data, size_t n) override {
    bytes.append(data, n);
    if (bytes.size() >= fail_after_) return Error::posix("write the staged file", ENOSPC);
    return {};
  }
  std::string bytes;

 private:
  size_t fail_after_;
};

// An old build, and a new one that differs from it in a few places, as a
// later build of the same program does; both over 2 MiB, so that a patch
// of it takes several frames.
struct PatchFiles {
  std::string old_build;
  std::string new_build;
  PatchFiles() {
    old_build = qmtest::pseudoRandom(size_t{3} * 1024 * 1024 + 4321, 11);
    new_build = old_build;
    new_build.replace(1000, 5, "12345");
    new_build.insert(2'500'000, "a line of code more");
    new_build.erase(3'000'000, 77);
  }
};

// Why a decode ends: "ok", or the failure's "KIND CODE".
std::string patchOutcome(const Error& e) { return qmtest::EventLog::describe(e); }

const std::string kPatchRefused = "verification " + std::to_string(int(Mismatch::kPatch));
const std::string kTooLong = "verification " + std::to_string(int(Mismatch::kLong));

// Decodes `patch` against `old` in pieces of `piece` bytes; returns the
// outcome and leaves the output in *got.
std::string decode(const std::string& old, const std::string& patch, size_t piece, std::uint64_t max_output,
                   std::string* got, size_t fail_after = SIZE_MAX, PatchFormat format = PatchFormat::kZstd) {
  Collect out(fail_after);
  PatchDecoder decoder;
  Error e = PatchDecoder::begin(format, old.data(), old.size(), max_output, &out, &decoder);
  for (size_t at = 0; e.ok() && at < patch.size(); at += piece)
    e = decoder.add(patch.data() + at, std::min(piece, patch.size() - at));
  if (e.ok()) e = decoder.finish();
  *got = out.bytes;
  if (e.ok() && decoder.produced() != out.bytes.size()) return "produced() disagrees";
  return patchOutcome(e);
}

TEST(PatchDecoderTest, DecodesFramesAgainstTheOldBuildAndJudgesEachFrameFirst) {
  if (!patchesSupported()) GTEST_SKIP() << "this build has no patch decoder";
  qmtest::TempDir dir;
  const PatchFiles f;
  const std::string frames = qmtest::zstdPatch(dir, f.old_build, f.new_build, kMaxPatchFrame);
  const std::string small_old = f.old_build.substr(0, 500'000);
  const std::string small_new = f.new_build.substr(0, 500'000);
  const std::string one_frame = qmtest::zstdPatch(dir, small_old, small_new);
  // zstd's skippable frame: its magic, a length, and that many bytes.
  const std::string skippable = std::string(
      "\x50\x2a\x4d\x18\x04\x00\x00\x00"
      "abcd",
      12);
  struct Case {
    const char* name;
    std::string old_build;
    std::string patch;
    std::string want;  // the output when it decodes
    std::string outcome;
    std::uint64_t max_output = UINT64_MAX;
  };
  const Case cases[] = {
      {"frames of 2 MiB, each against the whole old build", f.old_build, frames, f.new_build, "ok"},
      {"one frame", small_old, one_frame, small_new, "ok"},
      // What tools/publish makes for a build over 1 MiB: long-distance
      // matching, with a window of 2 GiB declared.
      {"frames matched over long distances, as a large build's are", f.old_build,
       qmtest::zstdPatch(dir, f.old_build, f.new_build, kMaxPatchFrame,
                         {"-1", "--long=31", "--zstd=ldmHashLog=20,ldmHashRateLog=7"}),
       f.new_build, "ok"},
      {"two patches one after the other", small_old, one_frame + one_frame, small_new + small_new, "ok"},
      {"exactly as long as allowed", f.old_build, frames, f.new_build, "ok", f.new_build.size()},
      {"one byte longer than allowed", f.old_build, frames, "", kTooLong, f.new_build.size() - 1},
      {"a frame of more than 2 MiB", f.old_build, qmtest::zstdPatch(dir, f.old_build, f.new_build), "",
       kPatchRefused},
      {"a frame that does not say its size", small_old,
       qmtest::zstdPatch(dir, small_old, small_new, 0, {"--no-content-size"}), "", kPatchRefused},
      {"cut off inside its last frame", f.old_build, frames.substr(0, frames.size() - 1), "", kPatchRefused},
      {"cut off inside a header", small_old, one_frame + one_frame.substr(0, 5), "", kPatchRefused},
      {"no frame at all", small_old, "", "", kPatchRefused},
      {"not zstd", small_old, "this is not a patch, only text", "", kPatchRefused},
      {"bytes after the last frame", small_old, one_frame + "trailing", "", kPatchRefused},
      {"a skippable frame", small_old, skippable + one_frame, "", kPatchRefused},
  };
  for (const Case& c : cases) {
    for (size_t piece : {size_t{1}, size_t{7}, size_t{64} * 1024}) {
      const std::string what = std::string(c.name) + ", in pieces of " + std::to_string(piece);
      std::string got;
      EXPECT_EQ(decode(c.old_build, c.patch, piece, c.max_output, &got), c.outcome) << what;
      if (c.outcome == "ok") {
        EXPECT_TRUE(got == c.want) << what << ": the output is not the new build";
      }
    }
  }
}

// A bsdiff patch is kept whole and applied at finish(), each control
// triple judged against both builds before a byte of it is written: the
// bsdiff command's own patches apply, and a patch whose numbers lie is
// refused, never read outside either build.
TEST(PatchDecoderTest, ABsdiffPatchAppliesAndEachTriplesBoundsAreChecked) {
  qmtest::TempDir dir;
  const PatchFiles f;
  const std::string old = f.old_build.substr(0, 500'000);
  const std::string neu = f.new_build.substr(0, 500'000);  // 5 bytes at 1000 differ
  const std::uint64_t size = neu.size();
  using T = qmtest::BsdiffTriple;
  const std::vector<T> good = {{1000, 5, 5}, {498'995, 0, 0}};
  const std::string composed = qmtest::bsdiffOf(old, neu, good, size);
  std::vector<T> idle(100, T{0, 0, 0});
  idle.insert(idle.end(), good.begin(), good.end());
  std::string wrong_magic = composed;
  wrong_magic[7] = '1';
  std::string overlong = composed;
  overlong[15] = 0x10;  // the control block's length, far past the patch's end
  std::string header = "BSDIFF40";
  for (int v : {5, 5, 10}) header += std::string(1, static_cast<char>(v)) + std::string(7, '\0');
  const std::string kStart = "system " + std::to_string(ENOSPC);
  struct Case {
    const char* name;
    std::string patch;
    std::string outcome;
    std::uint64_t max_output = UINT64_MAX;
    size_t fail_after = SIZE_MAX;
  };
  const Case cases[] = {
      {"made by the bsdiff command", qmtest::bsdiffPatch(dir, old, neu), "ok"},
      {"triples of differences and extra bytes", composed, "ok"},
      {"exactly as long as allowed", composed, "ok", size},
      {"a new size over what is allowed", composed, kTooLong, size - 1},
      {"a patch larger than the build it gives", composed, kPatchRefused, composed.size() - 1},
      {"a triple that reads past the old build's end",
       qmtest::bsdiffOf(old, neu, {{0, 0, 499'990}, {20, 0, 0}}, 20), kPatchRefused},
      {"a move before the old build's start", qmtest::bsdiffOf(old, neu, {{10, 0, -20}, {10, 0, 0}}, 20),
       kPatchRefused},
      {"differences past the new build's end", qmtest::bsdiffOf(old, neu, {{600'000, 0, 0}}, size),
       kPatchRefused},
      {"extra bytes past the new build's end", qmtest::bsdiffOf(old, neu, {{0, 500'001, 0}}, size),
       kPatchRefused},
      {"a negative length", qmtest::bsdiffOf(old, neu, {{-1, 10, 0}}, 9), kPatchRefused},
      {"triples that write nothing, on and on", qmtest::bsdiffOf(old, neu, idle, size), kPatchRefused},
      {"control triples that end before the build", qmtest::bsdiffOf(old, neu, {{1000, 0, 0}}, 2000),
       kPatchRefused},
      {"cut short in its last block", composed.substr(0, composed.size() - 8), kPatchRefused},
      {"a block that holds more than its triples use",
       qmtest::bsdiffOf(old, neu, {{1000, 5, 5}, {498'995, 0, 0}, {0, 0, 0}}, size), kPatchRefused},
      {"not BSDIFF40", wrong_magic, kPatchRefused},
      {"block lengths past the patch's end", overlong, kPatchRefused},
      {"blocks that are not bzip2", header + "abcdefghijklm", kPatchRefused},
      {"shorter than a header", "BSDIFF40", kPatchRefused},
      {"the receiver's error", composed, kStart, UINT64_MAX, 4096},
  };
  for (const Case& c : cases) {
    for (size_t piece : {size_t{1000}, size_t{64} * 1024}) {
      const std::string what = std::string(c.name) + ", in pieces of " + std::to_string(piece);
      std::string got;
      EXPECT_EQ(decode(old, c.patch, piece, c.max_output, &got, c.fail_after, PatchFormat::kBsdiff),
                c.outcome)
          << what;
      if (c.outcome == "ok") {
        EXPECT_TRUE(got == neu) << what << ": the output is not the new build";
      }
    }
  }
}

// What a patch is decoded against holds still: a file that is not this
// process's program is copied, so that cutting it short afterwards (a
// shared mapping would then fault) changes nothing; this process's own
// program is mapped, and the system lets nothing write it.
TEST(MappedFileTest, UnchangingBytesHoldStillWhateverBecomesOfTheFile) {
  qmtest::TempDir t;
  const std::string bytes = qmtest::pseudoRandom(size_t{1} << 20, 5);
  qmtest::writeFile(t / "prog", bytes, 0755);
  MappedFile old;
  ASSERT_TRUE(MappedFile::openUnchanging(t / "prog", &old).ok());
  ASSERT_EQ(::truncate((t / "prog").c_str(), 0), 0);
  EXPECT_TRUE(std::string(old.data(), old.size()) == bytes) << "every byte as it was, none of them faulting";
  if (QUILLMARSH_TEST_PORTABLE) return;  // no /proc/self/exe: always a copy
  MappedFile self;
  ASSERT_TRUE(MappedFile::openUnchanging("/proc/self/exe", &self).ok());
  EXPECT_EQ(std::string(self.data(), self.size()), qmtest::readFile("/proc/self/exe"));
  errno = 0;
  EXPECT_LT(::open("/proc/self/exe", O_WRONLY | O_CLOEXEC), 0);
  EXPECT_EQ(errno, ETXTBSY)
      << "a running program's file cannot be written, so its mapping cannot be cut short";
}

TEST(PatchDecoderTest, TheReceiversErrorEndsTheDecode) {
  if (!patchesSupported()) GTEST_SKIP() << "this build has no patch decoder";
  qmtest::TempDir dir;
  const PatchFiles f;
  const std::string frames = qmtest::zstdPatch(dir, f.old_build, f.new_build, kMaxPatchFrame);
  std::string got;
  EXPECT_EQ(decode(f.old_build, frames, 4096, UINT64_MAX, &got, 1), "system " + std::to_string(ENOSPC));
}

// A patch's transfer against a real server: the patch is fetched, decoded into
// the staged file, and only a result of the target's digest replaces it.
class PatchDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!patchesSupported()) GTEST_SKIP() << "this build has no patch decoder";
    ::mkdir((files_ / "www").c_str(), 0755);
    qmtest::writeFile(files_ / "payload", "the whole build is not asked for here");
    server_.emplace(files_ / "payload", "127.0.0.1", files_ / "www");
    ASSERT_TRUE(server_->started());
    prog_ = dir_ / "prog";
    qmtest::writeFile(prog_, f_.old_build, 0755);
  }

  // Serves `bytes` as the patch named `name`; returns its entry.
  Patch serve(const std::string& name, const std::string& bytes) {
    qmtest::writeFile(files_ / ("www/" + name), bytes);
    return Patch{qmtest::sha256Hex(f_.old_build), server_->url("/files/" + name), qmtest::sha256Hex(bytes),
                 bytes.size()};
  }

  Error apply(const Patch& p, const TargetBuild& target) {
    const std::string old = qmtest::readFile(prog_);
    Transfer once;
    return patched(p.url, p, old, target, &once, {});
  }

  // One transfer of `p` decoded against `old` into the program's file, as
  // the cycle makes it: what an interrupted one took kept in *kept.
  Error patched(const std::string& url, const Patch& p, const std::string& old, const TargetBuild& target,
                Transfer* kept, const TransferOptions& options) {
    HttpTransport transport;
    return kept->run(
        transport, url, keyOf(p, old, target),
        [&](std::unique_ptr<Intake>* out) {
          return decodePatch(p, old.data(), old.size(), prog_, target, out);
        },
        TransferLimits{}, options);
  }

  static BodyKey keyOf(const Patch& p, const std::string& old, const TargetBuild& target) {
    return BodyKey{p.sha256, p.size, target.sha256, old.data(), old.size(), "patch"};
  }

  const PatchFiles f_;
  qmtest::TempDir files_;
  qmtest::TempDir dir_;
  std::optional<qmtest::FixtureServer> server_;
  std::string prog_;
};

TEST_F(PatchDownloadTest, OnlyAnExactPatchGivingTheExactBuildReplacesTheFile) {
  const std::string good = qmtest::zstdPatch(files_, f_.old_build, f_.new_build, kMaxPatchFrame);
  std::string flipped = good;
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x20);
  // Made from another build: here, the new one itself, so that every frame
  // copies from a base that this file's bytes are not.
  const std::string other_base = qmtest::zstdPatch(files_, f_.new_build, f_.new_build, kMaxPatchFrame);
  const TargetBuild target{qmtest::sha256Hex(f_.new_build), f_.new_build.size()};
  struct Case {
    const char* name;
    Patch patch;
    TargetBuild target;
    std::vector<std::string> outcomes;  // any of these
  };
  Patch wrong_digest = serve("good-2", good);
  wrong_digest.sha256 = std::string(64, 'a');
  Patch longer = serve("good-3", good);
  longer.size = good.size() + 1;
  const Case cases[] = {
      {"the patch, exactly", serve("good", good), target, {"ok"}},
      {"a patch not of its digest",
       wrong_digest,
       target,
       {"verification " + std::to_string(int(Mismatch::kDigest))}},
      {"a patch shorter than its size",
       longer,
       target,
       {"verification " + std::to_string(int(Mismatch::kShort))}},
      // zstd's own check of a frame's content, or the result's digest.
      {"one byte flipped",
       serve("flipped", flipped),
       target,
       {kPatchRefused, "verification " + std::to_string(int(Mismatch::kDigest))}},
      {"made from another base",
       serve("other", other_base),
       target,
       {kPatchRefused, "verification " + std::to_string(int(Mismatch::kDigest))}},
      {"the result is not the target",
       serve("good-4", good),
       TargetBuild{std::string(64, 'b'), target.size},
       {"verification " + std::to_string(int(Mismatch::kDigest))}},
      {"the result is not the target's size",
       serve("good-5", good),
       TargetBuild{target.sha256, target.size + 1},
       {"verification " + std::to_string(int(Mismatch::kShort))}},
      {"no such patch on the server",
       Patch{"", server_->url("/files/none"), std::string(64, 'c'), 10},
       target,
       {"http status 404"}},
  };
  for (const Case& c : cases) {
    qmtest::writeFile(prog_, f_.old_build, 0755);
    const std::string got = patchOutcome(apply(c.patch, c.target));
    EXPECT_NE(std::find(c.outcomes.begin(), c.outcomes.end(), got), c.outcomes.end())
        << c.name << ": " << got;
    const bool replaced = c.outcomes.front() == "ok";
    EXPECT_TRUE(qmtest::readFile(prog_) == (replaced ? f_.new_build : f_.old_build))
        << c.name << (replaced ? ": not the new build" : ": the file was touched");
    EXPECT_EQ(qmtest::fileMode(prog_), 0755u) << c.name;
    EXPECT_EQ(qmtest::listDir(dir_.path()), std::vector<std::string>{"prog"}) << c.name << ": left beside it";
  }
}

// A bsdiff patch is parsed only once all of it came and its digest
// matched: bytes that are no patch at all are a digest failure when the
// entry names other bytes, and a patch failure only when it names them.
TEST_F(PatchDownloadTest, ABsdiffPatchIsReadOnlyOnceItsDigestMatched) {
  const std::string old = f_.old_build.substr(0, 500'000);
  const std::string neu = f_.new_build.substr(0, 500'000);
  const std::string good = qmtest::bsdiffPatch(files_, old, neu);
  std::string flipped = good;
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x20);
  const TargetBuild target{qmtest::sha256Hex(neu), neu.size()};
  const auto bsdiff = [&](const std::string& name, const std::string& bytes) {
    Patch p = serve(name, bytes);
    p.from = qmtest::sha256Hex(old);
    p.format = PatchFormat::kBsdiff;
    return p;
  };
  Patch garbage_elsewhere = bsdiff("garbage-1", "BSDIFF40 and nothing a patch holds");
  garbage_elsewhere.sha256 = qmtest::sha256Hex(good);
  const std::string kDigest = "verification " + std::to_string(int(Mismatch::kDigest));
  struct Case {
    const char* name;
    Patch patch;
    std::vector<std::string> outcomes;  // any of these
  };
  const Case cases[] = {
      {"the patch, exactly", bsdiff("good", good), {"ok"}},
      {"bytes that are no patch, under another's digest", garbage_elsewhere, {kDigest}},
      {"bytes that are no patch, under their own digest",
       bsdiff("garbage-2", "BSDIFF40 and nothing"),
       {kPatchRefused}},
      // bzip2's CRC of a block, or the result's digest.
      {"one byte flipped, under its own digest", bsdiff("flipped", flipped), {kPatchRefused, kDigest}},
  };
  for (const Case& c : cases) {
    qmtest::writeFile(prog_, old, 0755);
    const std::string got = patchOutcome(apply(c.patch, target));
    EXPECT_NE(std::find(c.outcomes.begin(), c.outcomes.end(), got), c.outcomes.end())
        << c.name << ": " << got;
    const bool replaced = c.outcomes.front() == "ok";
    EXPECT_TRUE(qmtest::readFile(prog_) == (replaced ? neu : old))
        << c.name << (replaced ? ": not the new build" : ": the file was touched");
    EXPECT_EQ(qmtest::listDir(dir_.path()), std::vector<std::string>{"prog"}) << c.name << ": left beside it";
  }
}

// A patch broken off halfway is kept with its decoder and taken up by the
// next call against the same old bytes: the rest asked for, under its
// validator, and decoded on from where it stopped. An answer that is not
// the rest, or old bytes elsewhere, start the patch again from byte 0
// (a 200 for the rest, within that answer).
TEST_F(PatchDownloadTest, APatchBrokenOffIsTakenUpWhereItStopped) {
  const TargetBuild target{qmtest::sha256Hex(f_.new_build), f_.new_build.size()};
  // zstd's decoded as it came, bsdiff's kept whole: both taken up.
  for (const PatchFormat format : {PatchFormat::kZstd, PatchFormat::kBsdiff}) {
    const bool bsdiff = format == PatchFormat::kBsdiff;
    const std::string name = bsdiff ? "cut.bsdiff" : "cut.zst";
    const std::string good = bsdiff
                                 ? qmtest::bsdiffPatch(files_, f_.old_build, f_.new_build)
                                 : qmtest::zstdPatch(files_, f_.old_build, f_.new_build, size_t{64} * 1024);
    qmtest::writeFile(files_ / ("www/" + name), good);
    struct Case {
      const char* mode;
      bool moved_base;    // the old bytes at another place the second time
      bool whole_answer;  // the second call asks for the rest and is answered the whole patch
    } cases[] = {
        {"proper", false, false},
        {"whole", false, true},
        {"proper", true, false},
    };
    int n = 0;
    for (const Case& c : cases) {
      const std::string what =
          name + ", " + std::string(c.mode) + (c.moved_base ? ", the old bytes moved" : "");
      qmtest::writeFile(prog_, f_.old_build, 0755);
      // Each case a path of its own: the fixture cuts a path once.
      Patch p{qmtest::sha256Hex(f_.old_build),
              server_->url("/cut-file/" + std::string(c.mode) + "/" + name + "?" + std::to_string(++n)),
              qmtest::sha256Hex(good), good.size()};
      p.format = format;
      const std::string old = qmtest::readFile(prog_);
      Transfer kept;
      TransferOptions options;
      std::vector<std::uint64_t> resumed;
      options.resumed = [&resumed](std::uint64_t from) { resumed.push_back(from); };
      Error err = patched(p.url, p, old, target, &kept, options);
      ASSERT_EQ(err.kind(), ErrorKind::kHttpClient) << what << ": " << err.toString();
      EXPECT_EQ(kept.bytes(), good.size() / 2) << what;
      EXPECT_TRUE(kept.holds(keyOf(p, old, target))) << what;
      EXPECT_EQ(qmtest::readFile(prog_), f_.old_build) << what;
      const size_t before = server_->requests().size();
      const std::string elsewhere = old;  // the same bytes at another address
      const std::string& base = c.moved_base ? elsewhere : old;
      err = patched(p.url, p, base, target, &kept, options);
      EXPECT_TRUE(err.ok()) << what << ": " << err.toString();
      EXPECT_TRUE(qmtest::readFile(prog_) == f_.new_build) << what << ": not the new build";
      EXPECT_EQ(kept.bytes(), 0u) << what << ": nothing kept once applied";
      EXPECT_EQ(qmtest::listDir(dir_.path()), std::vector<std::string>{"prog"}) << what << ": left beside it";
      const std::vector<std::string> log = server_->requests();
      std::vector<bool> ranged;
      for (size_t i = before; i < log.size(); ++i)
        ranged.push_back(log[i].find("\"Range\"") != std::string::npos);
      // A whole patch for the rest asked is decoded from byte 0 as it comes,
      // in that same answer.
      const std::vector<bool> want = c.moved_base ? std::vector<bool>{false} : std::vector<bool>{true};
      EXPECT_EQ(ranged, want) << what << (c.whole_answer ? ": the whole patch taken in the one answer" : "");
      EXPECT_EQ(resumed,
                c.moved_base ? std::vector<std::uint64_t>{} : std::vector<std::uint64_t>{good.size() / 2})
          << what;
      if (!c.moved_base) {
        EXPECT_NE(log[before].find("\"If-Range\""), std::string::npos) << what << ": under its validator";
      }
    }
  }
}

}  // namespace
}  // namespace quillmarsh
