// Folder builds: the listing's checks, the staged folder beside the live
// one and its swap, the sweep of what ended processes left, and the
// staging of a release's files (cloned or fetched).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/fd.hpp"
#include "support.hpp"
#include "table_transport.hpp"
#include "updater/install/tree_stage.hpp"
#include "updater/net/mirrors.hpp"
#include "updater/transfer/tree_download.hpp"
#include "updater/trust/manifest.hpp"
#include "updater/trust/tree_entry.hpp"

namespace {

using namespace quillmarsh;
using Json = nlohmann::json;

// The listing tests check a digest's form and read no file, so 64 hex letters are enough.
const std::string kA(64, 'a');
const std::string kB(64, 'b');

// A sound folder entry: a program, a library with its link, a text file,
// a link up to lib/ and an empty folder.
Json goodTree() {
  // The raw string is closed and reopened around each digest. The sizes add up to 35, which the
  // first test expects, and the refusal cases change files[1] and files[2] by position, so the
  // order counts.
  return Json::parse(R"({"exe": "bin/app", "blobs": "../blobs/",
    "files": [{"path": "bin/app", "size": 10, "sha256": ")" +
                     kA + R"(", "exec": true},
              {"path": "lib/x.so.1", "size": 20, "sha256": ")" +
                     kB + R"(", "exec": false},
              {"path": "share/a.txt", "size": 5, "sha256": ")" +
                     kA + R"(", "exec": false}],
    "links": [{"path": "lib/x.so", "target": "x.so.1"}, {"path": "share/up", "target": "../lib"}],
    "dirs": ["var/empty"]})");
}

std::string payloadWith(const Json& entry) {
  // The expiry lies far beyond the 1800000000 (January 2027) that readTree passes as the time, so
  // no case fails for being out of date.
  Json p = {{"program", "app"}, {"serial", 3}, {"expires", "2099-01-01T00:00:00Z"}};
  p["builds"]["app-linux"] = entry;
  return p.dump();
}

Error readTree(const Json& tree, Manifest* m, BuildForm form = BuildForm::kTree) {
  return readManifest(payloadWith({{"version", "1.1.0"}, {"tree", tree}}), "app", "app-linux", 1800000000, m,
                      form);
}

TEST(TreeEntryTest, ReadsASoundListing) {
  Manifest m;
  ASSERT_TRUE(readTree(goodTree(), &m).ok());
  ASSERT_NE(m.build.tree, nullptr);
  const ReleaseTree& t = *m.build.tree;
  EXPECT_EQ(t.exe, "bin/app");
  EXPECT_EQ(t.blobs, "../blobs/");
  ASSERT_EQ(t.files.size(), 3u);
  EXPECT_TRUE(t.files[0].exec);
  EXPECT_FALSE(t.files[1].exec);
  ASSERT_EQ(t.links.size(), 2u);
  EXPECT_EQ(t.links[1].target, "../lib");
  EXPECT_EQ(t.dirs, std::vector<std::string>{"var/empty"});
  EXPECT_EQ(t.total_size, 35u);
  EXPECT_EQ(m.build.size, 35u);
  // A folder build has no single address; its files are found under blobs.
  EXPECT_TRUE(m.build.url.empty());
}

// A folder copy and a one-file copy each refuse the other's entry.
TEST(TreeEntryTest, EachFormRefusesTheOther) {
  Manifest m;
  Error e = readTree(goodTree(), &m, BuildForm::kFile);
  EXPECT_TRUE(e.is(Mismatch::kNoBuild)) << e.toString();
  // Both refusals give kNoBuild, so the wording is what tells which form was refused.
  EXPECT_NE(e.what().find("is a folder build"), std::string::npos) << e.toString();
  const Json one = Json::parse(qmtest::entryOf("1.1.0", "http://127.0.0.1/b", kA, "10"));
  e = readManifest(payloadWith(one), "app", "app-linux", 1800000000, &m, BuildForm::kTree);
  EXPECT_TRUE(e.is(Mismatch::kNoBuild)) << e.toString();
  EXPECT_NE(e.what().find("one-file build"), std::string::npos) << e.toString();
  EXPECT_TRUE(readManifest(payloadWith(one), "app", "app-linux", 1800000000, &m).ok());
}

// Each entry a signature could carry that would reach outside the folder,
// or that the folder could not hold: refused, naming it.
TEST(TreeEntryTest, RefusesWhatLeavesTheFolder) {
  // Everything but the path is valid, so the path alone can cause the refusal.
  const auto file = [](const std::string& path) {
    return Json{{"path", path}, {"size", 1}, {"sha256", kA}, {"exec", false}};
  };
  const auto link = [](const std::string& path, const std::string& target) {
    return Json{{"path", path}, {"target", target}};
  };
  struct Case {
    const char* name;
    // Changes a fresh copy of goodTree() in place, so a case may lean on its entries, such as the
    // link share/up to ../lib.
    std::function<void(Json&)> change;
    const char* says;
  };
  // Links are followed, not just read as text: for share/out to up/../.., the text alone ends at
  // the folder itself, but up leads to lib, the first .. to the folder and the second outside it.
  // The NUL row gives its length of 7, as a plain C string would end at the NUL and leave the
  // valid path bin/a.
  const std::vector<Case> cases = {
      {"a path that climbs", [&](Json& t) { t["files"].push_back(file("../evil")); }, "not a path inside"},
      {"a climb inside a path", [&](Json& t) { t["files"].push_back(file("bin/../../evil")); },
       "not a path inside"},
      {"a dot name", [&](Json& t) { t["files"].push_back(file("bin/./b")); }, "not a path inside"},
      {"an absolute path", [&](Json& t) { t["files"].push_back(file("/etc/cron.d/x")); },
       "not a path inside"},
      {"an empty name", [&](Json& t) { t["files"].push_back(file("bin//b")); }, "not a path inside"},
      {"a slash last", [&](Json& t) { t["dirs"].push_back("var/"); }, "not a path inside"},
      {"an empty path", [&](Json& t) { t["dirs"].push_back(""); }, "not a path inside"},
      {"a NUL", [&](Json& t) { t["files"].push_back(file(std::string("bin/a\0b", 7))); },
       "not a path inside"},
      {"a name over 255 bytes", [&](Json& t) { t["files"].push_back(file("bin/" + std::string(256, 'n'))); },
       "not a path inside"},
      {"an absolute link", [&](Json& t) { t["links"].push_back(link("lib/etc", "/etc")); }, "leads outside"},
      {"a link that climbs", [&](Json& t) { t["links"].push_back(link("share/out", "../../x")); },
       "leads outside"},
      {"a link that climbs through a link",
       [&](Json& t) { t["links"].push_back(link("share/out", "up/../..")); }, "leads outside"},
      {"an empty link", [&](Json& t) { t["links"].push_back(link("share/nothing", "")); }, "leads outside"},
      {"links in a loop",
       [&](Json& t) {
         // Each link points at the other, so following either has no end, and the reader has to
         // give up and refuse instead of running on.
         t["links"].push_back(link("var/a", "b"));
         t["links"].push_back(link("var/b", "a"));
       },
       "leads outside"},
      {"a file through a link", [&](Json& t) { t["files"].push_back(file("share/up/evil.so")); }, "a link"},
      {"a folder through a link", [&](Json& t) { t["dirs"].push_back("share/up/d"); }, "a link"},
      {"a file under a file", [&](Json& t) { t["files"].push_back(file("bin/app/x")); }, "a file"},
      {"a path twice", [&](Json& t) { t["files"].push_back(file("share/a.txt")); }, "listed twice"},
      {"a link over a file", [&](Json& t) { t["links"].push_back(link("bin/app", "../lib")); },
       "listed twice"},
      {"a missing program", [&](Json& t) { t["exe"] = "bin/none"; }, "is not one of its executable"},
      {"a program not executable", [&](Json& t) { t["exe"] = "share/a.txt"; },
       "is not one of its executable"},
      {"a size beyond a build's", [&](Json& t) { t["files"][1]["size"] = std::uint64_t{1} << 63; },
       "not valid"},
      {"sizes that add up beyond a build's",
       [&](Json& t) {
         // Each 2^62 is within bounds alone, so it is the sum, 2^63 + 10, that is refused. The
         // case before it puts 2^63 in one file and gets another message.
         t["files"][1]["size"] = (std::uint64_t{1} << 62);
         t["files"][2]["size"] = (std::uint64_t{1} << 62);
       },
       "larger than a build"},
      {"a digest that is not one", [&](Json& t) { t["files"][1]["sha256"] = "xyz"; }, "not valid"},
      {"exec not a boolean", [&](Json& t) { t["files"][1]["exec"] = 1; }, "not valid"},
      {"no blobs", [&](Json& t) { t.erase("blobs"); }, "no exe or blobs"},
      {"files not a list", [&](Json& t) { t["files"] = Json::object(); }, "not lists"},
      {"a patch that is not valid",
       [&](Json& t) { t["files"][1]["patches"] = Json::array({Json::object()}); }, "patch"},
      {"more entries than a listing may hold",
       [&](Json& t) {
         // The <= adds one more folder than the cap, even without counting goodTree()'s own
         // entries.
         for (size_t i = 0; i <= kMaxTreeEntries; ++i) t["dirs"].push_back("d" + std::to_string(i));
       },
       "more than"},
  };
  for (const Case& c : cases) {
    Json tree = goodTree();
    c.change(tree);
    Manifest m;
    const Error e = readTree(tree, &m);
    EXPECT_TRUE(e.is(Mismatch::kNoBuild)) << c.name << ": " << e.toString();
    // The mismatch is the same in each case, so the message has to show that the intended check
    // refused the entry and not some other one.
    EXPECT_NE(e.what().find(c.says), std::string::npos) << c.name << ": " << e.toString();
  }
}

// Links that stay inside are taken, however they get there.
TEST(TreeEntryTest, TakesLinksThatStayInside) {
  // share/lib goes through another link: up, then ../lib. var/round steps to the folder, follows
  // share/up to lib, and .. from lib is the folder again, so it ends at bin; read as plain text it
  // would end at share/bin, which isn't listed.
  const std::vector<std::pair<std::string, std::string>> inside = {{"share/lib", "up"},
                                                                   {"share/here", "."},
                                                                   {"lib/x.so.2", "./x.so.1"},
                                                                   {"var/round", "../share/up/../bin"}};
  for (const auto& [path, target] : inside) {
    Json tree = goodTree();
    tree["links"].push_back({{"path", path}, {"target", target}});
    Manifest m;
    const Error e = readTree(tree, &m);
    EXPECT_TRUE(e.ok()) << path << " -> " << target << ": " << e.toString();
  }
}

TEST(TreeRootTest, HoldsTheProgramOrIsRefused) {
  qmtest::TempDir t;
  ASSERT_EQ(::mkdir((t / "app").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((t / "app/bin").c_str(), 0755), 0);
  qmtest::writeFile(t / "app/bin/prog", "x", 0755);
  TreeRoot root;
  // A relative root is taken from the program's own folder: .. from app/bin is app.
  ASSERT_TRUE(resolveTreeRoot(t / "app/bin/prog", "..", &root).ok());
  char real[PATH_MAX];
  // The temporary folder may itself be reached through a link, and root.folder is the resolved
  // path.
  ASSERT_NE(::realpath((t / "app").c_str(), real), nullptr);
  EXPECT_EQ(root.folder, real);
  EXPECT_EQ(root.exe, "bin/prog");
  EXPECT_TRUE(resolveTreeRoot(t / "app/bin/prog", t / "app", &root).ok());
  for (const std::string& bad : {std::string("../../elsewhere"), t / "app/bin/prog", std::string("/")}) {
    // "../../elsewhere" is just a mark for t / "other", which does not exist yet, so this loop has
    // to run before that folder is made below. The other two are a file where a folder is wanted,
    // and the file system's root.
    const Error e = resolveTreeRoot(t / "app/bin/prog", bad == "../../elsewhere" ? t / "other" : bad, &root);
    EXPECT_FALSE(e.ok()) << bad;
  }
  // Now the folder exists but does not hold the program, and that has a kind of its own to check.
  ASSERT_EQ(::mkdir((t / "other").c_str(), 0755), 0);
  const Error e = resolveTreeRoot(t / "app/bin/prog", t / "other", &root);
  EXPECT_EQ(e.kind(), ErrorKind::kRefused) << e.toString();
}

// A folder's files as a map of path to bytes (links as "-> target",
// folders as "/"), with each file's mode bits.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    const std::string path = entry.path().string();
    // The + 1 drops the slash after dir, so dir must be given without one at its end.
    const std::string rel = path.substr(dir.size() + 1);
    struct stat st {};
    // lstat describes the link itself; stat would follow it and report share/up as a folder.
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    if (S_ISLNK(st.st_mode)) {
      out[rel] = "-> " + std::filesystem::read_symlink(entry.path()).string();
    } else if (S_ISDIR(st.st_mode)) {
      out[rel] = "/";
    } else {
      // The mode is printed in decimal: 0755 is 7 * 64 + 5 * 8 + 5 = 493 and 0644 is 6 * 64 + 4 *
      // 8 + 4 = 420, the numbers the tests look for.
      out[rel] = std::to_string(st.st_mode & 0777) + " " + qmtest::readFile(path);
    }
  }
  return out;
}

// The live folder "app" of `t`: version 1.
void makeLive(const qmtest::TempDir& t) {
  ASSERT_EQ(::mkdir((t / "app").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((t / "app/bin").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((t / "app/lib").c_str(), 0755), 0);
  qmtest::writeFile(t / "app/bin/app", "program 1", 0755);
  // Same length and seed as lib/x.so.1 in kVersion2, so version 2 leaves this file unchanged.
  qmtest::writeFile(t / "app/lib/x.so.1", qmtest::pseudoRandom(300000, 1));
  ASSERT_EQ(::symlink("x.so.1", (t / "app/lib/x.so").c_str()), 0);
}

// A listing of version 2 with `files` ({path, bytes, exec}).
struct Listed {
  std::string path, bytes;
  bool exec;
};
ReleaseTree listing(const std::vector<Listed>& files) {
  ReleaseTree tree;
  tree.exe = "bin/app";
  tree.blobs = "http://127.0.0.1:9/blobs/";
  for (const Listed& f : files) {
    // Size and digest are taken from the bytes, so the listing is true to them until a test
    // changes one or the other.
    tree.files.push_back(TreeFile{f.path, f.bytes.size(), qmtest::sha256Hex(f.bytes), f.exec, {}});
    tree.total_size += f.bytes.size();
  }
  tree.links.push_back(TreeLink{"lib/x.so", "x.so.1"});
  tree.links.push_back(TreeLink{"share/up", "../lib"});
  tree.dirs.emplace_back("var/empty");
  return tree;
}

// Staged by hand, as stageTree would: each listed file written.
void writeStaged(StagedTree& staged, const ReleaseTree& tree, const std::vector<Listed>& files) {
  // Folders come first, as the files are written into them. The files all get the same mode from
  // writeFile, so the 493 and 420 that the swap test finds must come from the listing's exec
  // flags, applied after the writes.
  ASSERT_TRUE(staged.makeFolders(tree).ok());
  for (const Listed& f : files) qmtest::writeFile(staged.path() + "/" + f.path, f.bytes);
  ASSERT_TRUE(staged.seal(tree).ok());
}

const std::vector<Listed> kVersion2 = {{"bin/app", "program 2", true},
                                       {"lib/x.so.1", qmtest::pseudoRandom(300000, 1), false},
                                       {"share/a.txt", "text 2", false}};

TEST(StagedTreeTest, SwapsInAndBackByteForByte) {
  qmtest::TempDir t;
  makeLive(t);
  const auto before = snapshot(t / "app");
  const ReleaseTree tree = listing(kVersion2);
  {
    // The block ends staged's life before the last two checks, so they also cover what its
    // destructor does after a rollback.
    StagedTree staged;
    ASSERT_TRUE(StagedTree::create(t / "app", &staged).ok());
    writeStaged(staged, tree, kVersion2);
    // A reader holding the live folder, as a running program does.
    const UniqueFd held(::open((t / "app").c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_TRUE(staged.swapIn().ok());
    const auto after = snapshot(t / "app");
    EXPECT_EQ(after.at("bin/app"), "493 program 2");
    EXPECT_EQ(after.at("share/a.txt"), "420 text 2");
    EXPECT_EQ(after.at("share/up"), "-> ../lib");
    EXPECT_EQ(after.at("var/empty"), "/");
    // The held descriptor still reads the release it was opened on.
    const UniqueFd old_program(::openat(held.get(), "bin/app", O_RDONLY));
    // Zeroed and longer than the 9 bytes of "program 1", so the text is terminated for the string
    // comparison.
    char buf[16] = {};
    EXPECT_EQ(::read(old_program.get(), buf, sizeof buf), 9);
    EXPECT_STREQ(buf, "program 1");
    ASSERT_TRUE(staged.rollBack().ok());
  }
  EXPECT_EQ(snapshot(t / "app"), before);
  EXPECT_EQ(qmtest::listDir(t.path()), std::vector<std::string>{"app"});
}

TEST(StagedTreeTest, CommitLeavesNothingBeside) {
  qmtest::TempDir t;
  makeLive(t);
  const ReleaseTree tree = listing(kVersion2);
  StagedTree staged;
  ASSERT_TRUE(StagedTree::create(t / "app", &staged).ok());
  writeStaged(staged, tree, kVersion2);
  ASSERT_TRUE(staged.swapIn().ok());
  ASSERT_TRUE(staged.commit().ok());
  // staged is still alive here, so it is commit and not the destructor that has removed the former
  // folder.
  EXPECT_EQ(qmtest::listDir(t.path()), std::vector<std::string>{"app"});
  EXPECT_EQ(qmtest::readFile(t / "app/bin/app"), "program 2");
}

TEST(StagedTreeTest, DroppedBeforeTheSwapLeavesTheLiveFolder) {
  qmtest::TempDir t;
  makeLive(t);
  const auto before = snapshot(t / "app");
  {
    StagedTree staged;
    ASSERT_TRUE(StagedTree::create(t / "app", &staged).ok());
    // No swapIn follows, so the destructor at the end of the block has to remove the staged
    // folder.
    writeStaged(staged, listing(kVersion2), kVersion2);
  }
  EXPECT_EQ(snapshot(t / "app"), before);
  EXPECT_EQ(qmtest::listDir(t.path()), std::vector<std::string>{"app"});
}

// What ended processes left: a staged folder and one on its way out are
// removed, a former folder nobody holds put back; what a live process
// holds is left as it is.
TEST(StagedTreeTest, SweepPutsRightWhatEndedProcessesLeft) {
  qmtest::TempDir t;
  makeLive(t);
  const auto before = snapshot(t / "app");
  // An ended process swapped its release in and never committed it.
  ASSERT_EQ(::rename((t / "app").c_str(), (t / ".app.old-99-0").c_str()), 0);
  ASSERT_EQ(::mkdir((t / "app").c_str(), 0755), 0);
  qmtest::writeFile(t / "app/never-passed", "x");
  for (const char* left : {".app.new-98-1", ".app.gone-97-2", ".app.new-96-3"}) {
    ASSERT_EQ(::mkdir((t / left).c_str(), 0700), 0);
    qmtest::writeFile(t / left + "/f", "x");
  }
  // A live process's staged folder, and a name of another form.
  const UniqueFd live(::open((t / ".app.new-96-3").c_str(), O_RDONLY | O_DIRECTORY));
  // An flock belongs to the open file description, so this lock counts against the sweep although
  // both run in one process. live must stay open until the sweep is over, since closing it drops
  // the lock.
  ASSERT_EQ(::flock(live.get(), LOCK_SH), 0);
  // The x is not the pair of numbers the sweep looks for, so this folder is not one it may remove.
  ASSERT_EQ(::mkdir((t / ".app.new-x").c_str(), 0700), 0);
  sweepStagedTrees(t / "app");
  EXPECT_EQ(snapshot(t / "app"), before);
  EXPECT_EQ(qmtest::listDir(t.path()), (std::vector<std::string>{".app.new-96-3", ".app.new-x", "app"}));
}

// A 200 with `body`.
qmtest::TableTransport::Answer ok(const std::string& body) {
  qmtest::TableTransport::Answer a;
  a.body = body;
  return a;
}

// Records what a folder's staging reports.
class Heard : public UpdateObserver {
 public:
  // Both the whole list and the last report are kept: the list shows that the bytes do not go
  // back, the last pair that they reach the total.
  void onProgress(std::string_view, std::uint64_t bytes, std::uint64_t total) override {
    last_bytes = bytes;
    last_total = total;
    reports.emplace_back(bytes, total);
  }
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;  // bytes, total
  void onPatchApplied(std::string_view, std::uint64_t patch_bytes) override {
    patches.push_back(patch_bytes);
  }
  std::uint64_t last_bytes = 0, last_total = 0;
  std::vector<std::uint64_t> patches;
};

// Unchanged files are cloned and never asked for; a changed one comes by
// its patch from the live file; a new one whole; an empty one is made.
TEST(StageTreeTest, FetchesOnlyWhatChanged) {
  qmtest::TempDir t;
  makeLive(t);
  const std::string old_lib = qmtest::readFile(t / "app/lib/x.so.1");
  const std::string old_program = qmtest::pseudoRandom(20000, 7);
  // Takes the place of makeLive's 9-byte program, so that a patch can be smaller than the file it
  // makes.
  qmtest::writeFile(t / "app/bin/app", old_program, 0755);
  std::string new_program = old_program;
  // Eight bytes replace eight, so the size stays at 20000 and the two versions differ in one short
  // run.
  new_program.replace(100, 8, "release2");
  std::vector<Listed> files = {{"bin/app", new_program, true},
                               {"lib/x.so.1", old_lib, false},
                               {"share/a.txt", "text 2", false},
                               {"share/empty", "", false}};
  ReleaseTree tree = listing(files);
  const qmtest::TempDir work;
  const std::string patch = qmtest::bsdiffPatch(work, old_program, new_program);
  ASSERT_FALSE(patch.empty());
  ASSERT_LT(patch.size(), new_program.size());
  // The first digest is that of the file the patch applies to, here the live program; the address,
  // the patch's own digest and its size follow.
  tree.files[0].patches.push_back(Patch{qmtest::sha256Hex(old_program),
                                        "http://127.0.0.1:9/p",
                                        qmtest::sha256Hex(patch),
                                        patch.size(),
                                        {},
                                        PatchFormat::kBsdiff});
  Release target{"2.0.0", "", "", tree.total_size};
  target.tree = std::make_shared<ReleaseTree>(tree);
  qmtest::TableTransport transport;
  // The library and the empty file get no answer here; the list of addresses asked, checked below,
  // must not name them.
  transport.answer("http://127.0.0.1:9/p", {ok(patch)});
  transport.answer(tree.blobs + qmtest::sha256Hex("text 2"), {ok("text 2")});
  qmtest::FakeClock clock;
  std::atomic<bool> cancel{false};
  TransferLimits limits;
  HostHolds holds;
  Heard heard;
  const std::string unused;
  // The seat holds addresses, so the objects above have to outlive the call to stageTree.
  const DownloadSeat seat{&unused, &transport, &clock, &cancel, &limits, nullptr, &holds, &heard};
  StagedTree staged;
  ASSERT_TRUE(StagedTree::create(t / "app", &staged).ok());
  TreeFetched fetched;
  const Error e = stageTree(target, "id", seat, &staged, &fetched);
  ASSERT_TRUE(e.ok()) << e.toString();
  EXPECT_EQ(fetched.cloned, 2u);  // the library and the empty file
  EXPECT_EQ(fetched.fetched, 2u);
  // The patch and the 6 bytes of "text 2"; the 20000 bytes the patch makes are not counted, as
  // they were not fetched.
  EXPECT_EQ(fetched.bytes, patch.size() + 6);
  EXPECT_EQ(heard.last_bytes, patch.size() + 6);
  EXPECT_EQ(heard.last_total, patch.size() + 6);
  EXPECT_EQ(heard.patches, std::vector<std::uint64_t>{patch.size()});
  // Every report counts against the whole folder's bytes to fetch, though
  // a file was fetched before every other was looked at; none goes back.
  std::uint64_t before = 0;
  for (const auto& [bytes, total] : heard.reports) {
    EXPECT_EQ(total, patch.size() + 6) << "at " << bytes;
    EXPECT_GE(bytes, before) << "after " << before;
    before = bytes;
  }
  // In the order the files were found changed, which the workers decide.
  std::vector<std::string> asked;
  for (const auto& a : transport.asked()) asked.push_back(a.url);
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"http://127.0.0.1:9/blobs/" + qmtest::sha256Hex("text 2"),
                                             "http://127.0.0.1:9/p"}));
  ASSERT_TRUE(staged.seal(tree).ok());
  ASSERT_TRUE(staged.swapIn().ok());
  const auto now = snapshot(t / "app");
  EXPECT_EQ(now.at("bin/app"), "493 " + new_program);
  EXPECT_EQ(now.at("lib/x.so.1"), "420 " + old_lib);
  // Mode and a space, then no bytes: the empty file exists, with 0644.
  EXPECT_EQ(now.at("share/empty"), "420 ");
  EXPECT_EQ(now.at("share/a.txt"), "420 text 2");
  ASSERT_TRUE(staged.commit().ok());
  EXPECT_EQ(qmtest::listDir(t.path()), std::vector<std::string>{"app"});
}

// A failure on either side ends the staging with its error while the
// other side is still at work: a fetched file's bytes not the listed ones,
// a stop, a file the workers refuse (an empty one listed with another's
// digest). The live folder is as it was, and nothing is left beside it.
TEST(StageTreeTest, AFailureOnEitherSideEndsTheStaging) {
  struct Case {
    const char* name;
    const char* body;  // what the changed file's address answers
    bool stopped;
    bool bad_empty;  // kCancelled is wanted when stopped, else kDigest
  };
  for (const Case& c : {Case{"a fetched file's wrong bytes", "program X", false, false},
                        Case{"a stop", "program 2", true, false},
                        Case{"an empty file with another's digest", "program 2", false, true}}) {
    qmtest::TempDir t;
    makeLive(t);
    ASSERT_EQ(::mkdir((t / "app/share").c_str(), 0755), 0);
    std::vector<Listed> files = {{"bin/app", "program 2", true}};
    // Sixty files that are the same in both versions give the cloning side work to do while the
    // other side fails or is stopped.
    for (int i = 0; i < 60; ++i) {
      const std::string path = "share/f" + std::to_string(i);
      const std::string bytes = qmtest::pseudoRandom(4096, static_cast<unsigned>(i + 10));
      qmtest::writeFile(t / ("app/" + path), bytes);
      files.push_back({path, bytes, false});
    }
    const auto before = snapshot(t / "app");
    ReleaseTree tree = listing(files);
    if (c.bad_empty) {
      // A file of no bytes can't have the digest of "x", so this entry has to be refused. Its size
      // of 0 leaves total_size right, and it is added before tree is copied into target.
      tree.files.push_back(TreeFile{"share/zz-empty", 0, qmtest::sha256Hex("x"), false, {}});
    }
    Release target{"2.0.0", "", "", tree.total_size};
    target.tree = std::make_shared<ReleaseTree>(tree);
    qmtest::TableTransport transport;
    // Both bodies are 9 bytes long, so the length fits and the digest alone gives "program X"
    // away.
    transport.answer(tree.blobs + qmtest::sha256Hex("program 2"), {ok(c.body)});
    qmtest::FakeClock clock;
    // The stop is set before staging begins, hence no request at all is expected in that case.
    std::atomic<bool> cancel{c.stopped};
    TransferLimits limits;
    HostHolds holds;
    const std::string unused;
    const DownloadSeat seat{&unused, &transport, &clock, &cancel, &limits, nullptr, &holds, nullptr};
    {
      StagedTree staged;
      ASSERT_TRUE(StagedTree::create(t / "app", &staged).ok()) << c.name;
      const Error e = stageTree(target, "id", seat, &staged, nullptr);
      if (c.stopped) {
        EXPECT_EQ(e.kind(), ErrorKind::kCancelled) << c.name << ": " << e.toString();
        EXPECT_TRUE(transport.asked().empty()) << c.name;
      } else {
        // Two cases end here with the same mismatch from different sides: one over fetched bytes,
        // the other over a file that needs no fetch.
        EXPECT_TRUE(e.is(Mismatch::kDigest)) << c.name << ": " << e.toString();
      }
    }
    EXPECT_EQ(snapshot(t / "app"), before) << c.name;
    EXPECT_EQ(qmtest::listDir(t.path()), std::vector<std::string>{"app"}) << c.name;
  }
}

// Bytes that are not the listed ones are refused, and nothing is swapped.
TEST(StageTreeTest, RefusesBytesThatAreNotListed) {
  qmtest::TempDir t;
  makeLive(t);
  const auto before = snapshot(t / "app");
  std::vector<Listed> files = {{"bin/app", "program 2", true}};
  ReleaseTree tree = listing(files);
  // The links from listing() lead into lib/, for which this listing has no files; without them the
  // program is the one entry that can go wrong.
  tree.links.clear();
  Release target{"2.0.0", "", "", tree.total_size};
  target.tree = std::make_shared<ReleaseTree>(tree);
  qmtest::TableTransport transport;
  transport.answer(tree.blobs + qmtest::sha256Hex("program 2"), {ok("program X")});
  qmtest::FakeClock clock;
  std::atomic<bool> cancel{false};
  TransferLimits limits;
  HostHolds holds;
  const std::string unused;
  const DownloadSeat seat{&unused, &transport, &clock, &cancel, &limits, nullptr, &holds, nullptr};
  {
    StagedTree staged;
    ASSERT_TRUE(StagedTree::create(t / "app", &staged).ok());
    const Error e = stageTree(target, "id", seat, &staged, nullptr);
    // The request was answered in full, so the refusal comes from comparing the bytes with the
    // listed digest and not from the transfer.
    EXPECT_TRUE(e.is(Mismatch::kDigest)) << e.toString();
  }
  EXPECT_EQ(snapshot(t / "app"), before);
  EXPECT_EQ(qmtest::listDir(t.path()), std::vector<std::string>{"app"});
}

}  // namespace
