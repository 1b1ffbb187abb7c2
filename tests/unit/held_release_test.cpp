// A release fetched before its install: with Install::kWhenDownloaded,
// held staged beside the file until the program asks; with kAtOnce and an
// install window, until the window opens. Also what an offer says of the
// release (its notes, its fetch size) and the cap on a download's rate.
// The cycle runs on a fake clock against a table of answers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "quillmarsh/updater.hpp"
#include "support.hpp"
#include "table_transport.hpp"
#include "updater/cycle/cycle.hpp"
#include "updater/cycle/cycle_steps.hpp"
#include "updater/install/program.hpp"
#include "updater/transfer/patch.hpp"
#include "updater/trust/manifest.hpp"

namespace quillmarsh {
namespace {

using Answer = qmtest::TableTransport::Answer;

const char* const kHeldManifest = "http://table.invalid/channel/stable.json";

// A 200 answer with `body`.
Answer answered(std::string body) {
  Answer a;
  a.body = std::move(body);
  return a;
}

// Hears what these tests look at, and, when a release is ready, what lies
// beside the program's file then.
class HeldLog : public qmtest::EventLog {
 public:
  HeldLog(std::function<std::string()> stamp, std::string prog)
      : qmtest::EventLog(std::move(stamp)), prog_(std::move(prog)) {}
  void onUpdateReady(const Release& r) override {
    std::string beside;
    for (const std::string& name : besideOf(prog_)) {
      const std::string bytes = qmtest::readFile(dirOf(prog_) + "/" + name);
      beside += " " + std::string(qmtest::sha256Hex(bytes) == r.sha256 ? "staged" : "other");
    }
    add("ready " + r.version + " fetch " + std::to_string(r.fetch_size) + beside);
  }
  void onUpdateAvailable(const Release& r) override {
    std::string notes;
    for (const ReleaseNote& n : r.notes) notes += " " + n.version + "@" + n.date + ":" + n.text;
    add("offer " + r.version + " fetch " + std::to_string(r.fetch_size) + (r.critical ? " critical" : "") +
        (r.notes_partial ? " partial" : "") + notes);
  }
  void add(const std::string& line) { qmtest::EventLog::onCheck("\x01" + line); }

  static std::string dirOf(const std::string& path) { return path.substr(0, path.rfind('/')); }
  // What lies in the folder of `prog` but the file itself and what its
  // restarted build (the script) writes.
  static std::vector<std::string> besideOf(const std::string& prog) {
    std::vector<std::string> out;
    for (const std::string& name : qmtest::listDir(dirOf(prog))) {
      if (name != "prog" && name != "prog.ran") out.push_back(name);
    }
    return out;
  }

  // The events, the marks of add() taken out.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (std::string e : events()) {
      if (size_t at = e.find("check \x01"); at != std::string::npos) e.erase(at, 7);
      out.push_back(e);
    }
    return out;
  }

 private:
  std::string prog_;
};

class HeldReleaseTest : public ::testing::Test {
 protected:
  void SetUp() override { pub_a_ = keys_.make("a"); }

  // A manifest of `serial` whose entry names `version` at `url` with the
  // bytes `build`, `extra` (JSON members, each with a leading comma) in
  // the entry; signed by `key`.
  std::string manifest(const std::string& serial, const std::string& version, const std::string& url,
                       const std::string& build, const std::string& extra = "",
                       const std::string& key = "a") const {
    std::string entry = qmtest::entryOf(version, url, qmtest::sha256Hex(build), std::to_string(build.size()));
    entry.insert(entry.size() - 1, extra);
    return qmtest::Keys::sign(qmtest::payloadOf("quillmarsh", serial, "2099-01-01T00:00:00Z",
                                                R"({"quillmarsh-linux": )" + entry + "}"),
                              {keys_.priv(key)});
  }

  UpdateSettings following(std::shared_ptr<UpdateObserver> log) const {
    UpdateSettings s;
    s.running_version = "1.0.0";
    s.period = std::chrono::seconds(5);
    s.observer = std::move(log);
    s.channel.url = kHeldManifest;
    s.channel.keys_pem = {pub_a_};
    s.channel.program = "quillmarsh";
    s.channel.build_name = "quillmarsh-linux";
    s.channel.period = std::chrono::seconds(1);
    s.probation = std::chrono::seconds(0);
    return s;
  }

  static std::vector<std::string> beside(const std::string& prog) { return HeldLog::besideOf(prog); }

  // Whether the build restarted from `prog` ran (the script marks it),
  // within a few seconds.
  static bool ran(const std::string& prog) {
    for (int i = 0; i < 500; ++i) {
      if (::access((prog + ".ran").c_str(), F_OK) == 0) return true;
      ::usleep(10000);
    }
    return false;
  }

  // A program's file, "old build", alone in a folder of its own.
  std::string progIn(const std::string& name) const {
    ::mkdir((t_ / name).c_str(), 0755);
    std::string prog = t_ / (name + "/prog");
    qmtest::writeFile(prog, "old build", 0755);
    return prog;
  }

  qmtest::TempDir t_;
  qmtest::Keys keys_{t_};
  std::string pub_a_;
  const std::string build_ = "#!/bin/sh\n: > \"$0.ran\"\n";
  const std::string newer_ = "#!/bin/sh\n: > \"$0.ran\"\n# 1.3.0\n";
};

// kWhenDownloaded: the release is fetched and verified, held staged, and
// only then offered; install() before that is refused. A newer release
// meanwhile is fetched in its place, the first one's file gone, and
// offered; install() then restarts from it with nothing fetched again.
// The downloads go at the settings' cap, the manifest's at none.
TEST_F(HeldReleaseTest, WhenDownloadedTheHeldReleaseIsOfferedReadyAndInstalledWithoutAFetch) {
  const std::string prog = progIn("ready");
  qmtest::TableTransport table;
  table.answer(kHeldManifest, {answered(manifest("1", "1.2.0", "http://table.invalid/a", build_))});
  table.answer("http://table.invalid/a", {answered(build_)});
  table.answer("http://table.invalid/b", {answered(newer_)});
  CycleSignal signal;
  std::vector<std::string> answers;
  const auto ask = [&] {
    const Error e = signal.offers().install();
    answers.push_back(qmtest::EventLog::describe(e));
    if (e.ok()) signal.requestCheckNow();
  };
  std::vector<std::string> beside_at_newer;
  qmtest::FakeClock clock([&](int wait, Wakeup&, qmtest::FakeClock&) {
    if (wait == 0) ask();  // nothing held yet
    if (wait == 2) {
      table.answer(kHeldManifest, {answered(manifest("2", "1.3.0", "http://table.invalid/b", newer_))});
    }
    if (wait == 4) {
      beside_at_newer = beside(prog);
      ask();
    }
    if (wait == 6) signal.requestStop();
  });
  auto log = std::make_shared<HeldLog>([&clock] { return clock.elapsed() + " "; }, prog);
  UpdateSettings s = following(log);
  s.install = Install::kWhenDownloaded;
  s.max_bytes_per_second = 4096;
  runCycle(
      s, prog, resolveProgram(prog), clock, signal, [] { return 1.0; }, realEnv(), &table);
  std::vector<std::string> got;
  for (const std::string& e : log->lines()) {
    if (e.find(" check ") == std::string::npos && e.find(" manifest ") == std::string::npos)
      got.push_back(e.find(prog) == std::string::npos ? e : e.substr(0, e.find(prog)) + "@");
  }
  const std::vector<std::string> want = {
      "5s begun 1.2.0", "5s ready 1.2.0 fetch " + std::to_string(build_.size()) + " staged",
      // replaced by the newer release: its own file alone beside
      "15s begun 1.3.0", "15s ready 1.3.0 fetch " + std::to_string(newer_.size()) + " staged",
      // asked: the check-now's cycle restarts from it at once
      "20s restart @", "20s started ok"};
  EXPECT_EQ(got, want);
  EXPECT_EQ(answers, (std::vector<std::string>{"refused 0", "ok"})) << "nothing held yet; then held";
  EXPECT_EQ(beside_at_newer.size(), 1u) << "one staged file beside, the newer's";
  EXPECT_EQ(qmtest::readFile(prog), newer_);
  EXPECT_TRUE(ran(prog)) << "the restarted build ran";
  EXPECT_TRUE(beside(prog).empty()) << "nothing left beside the program";
  for (const qmtest::TableTransport::Asked& a : table.asked()) {
    EXPECT_EQ(a.max_bytes_per_second, a.url == kHeldManifest ? 0u : 4096u) << a.url;
  }
  EXPECT_EQ(table.askedFor("http://table.invalid/a"), 1u);
  EXPECT_EQ(table.askedFor("http://table.invalid/b"), 1u) << "the install fetched nothing again";
}

// A stop removes what is held; so does a manifest that no longer names
// a release to take (halted). Nothing is left beside the file.
TEST_F(HeldReleaseTest, AStopOrAHaltRemovesTheHeldRelease) {
  for (const bool halt : {false, true}) {
    const std::string prog = progIn(halt ? "prog-halt" : "prog-stop");
    qmtest::TableTransport table;
    table.answer(kHeldManifest, {answered(manifest("1", "1.2.0", "http://table.invalid/a", build_))});
    table.answer("http://table.invalid/a", {answered(build_)});
    CycleSignal signal;
    std::vector<std::string> held_then;
    UpdaterState state_then;
    qmtest::FakeClock clock([&](int wait, Wakeup&, qmtest::FakeClock&) {
      if (wait == 2) {
        held_then = beside(prog);
        state_then = signal.offers().snapshot("1.0.0");
        if (halt)
          table.answer(kHeldManifest, {answered(manifest("2", "1.2.0", "http://table.invalid/a", build_,
                                                         R"(, "rollout": {"percent": 0})"))});
      }
      if (wait == (halt ? 4 : 2)) signal.requestStop();
      if (halt && wait == 4) held_then.push_back(std::to_string(beside(prog).size()) + " after the halt");
    });
    UpdateSettings s = following(std::make_shared<HeldLog>([&clock] { return clock.elapsed() + " "; }, prog));
    s.install = Install::kWhenDownloaded;
    runCycle(
        s, prog, resolveProgram(prog), clock, signal, [] { return 1.0; }, realEnv(), &table);
    ASSERT_GE(held_then.size(), 1u) << halt;
    EXPECT_EQ(held_then.size(), halt ? 2u : 1u) << halt;
    if (halt) {
      EXPECT_EQ(held_then[1], "0 after the halt");
      EXPECT_TRUE(signal.offers().snapshot("1.0.0").offered.version.empty()) << "the offer went with it";
    }
    EXPECT_EQ(state_then.offered.version, "1.2.0") << halt << ": held, it is what is on offer";
    EXPECT_TRUE(beside(prog).empty()) << halt;
    EXPECT_EQ(qmtest::readFile(prog), "old build") << halt;
  }
}

// The local time of `hour`:`minute` today, as the clock's civil time.
Clock::UtcTime localAt(int hour, int minute) {
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  ::localtime_r(&now, &t);
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = 30;
  t.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&t));
}

TEST(InstallWindowTest, HoldsTheLocalTimesOfItsMinutesAcrossMidnightToo) {
  using std::chrono::hours;
  using std::chrono::minutes;
  struct Case {
    DailyWindow window;
    int hour, minute;
    bool inside;
  } cases[] = {
      {{hours(2), hours(4)}, 2, 0, true},      {{hours(2), hours(4)}, 3, 59, true},
      {{hours(2), hours(4)}, 4, 0, false},     {{hours(2), hours(4)}, 1, 59, false},
      {{hours(22), hours(2)}, 23, 30, true},   {{hours(22), hours(2)}, 0, 10, true},
      {{hours(22), hours(2)}, 2, 0, false},    {{hours(22), hours(2)}, 12, 0, false},
      {{minutes(0), minutes(0)}, 12, 0, true},  // empty: any time
  };
  for (const Case& c : cases) {
    EXPECT_EQ(insideWindow(c.window, localAt(c.hour, c.minute)), c.inside)
        << c.window.start.count() << "-" << c.window.end.count() << " min at " << c.hour << ":" << c.minute;
  }
}

// kAtOnce with a window that excludes now: downloaded and held, not
// installed; once the clock moves into the window, installed at the next
// cycle, with nothing fetched again.
TEST_F(HeldReleaseTest, OutsideTheInstallWindowADownloadIsHeldUntilTheWindowOpens) {
  const std::string prog = progIn("window");
  qmtest::TableTransport table;
  table.answer(kHeldManifest, {answered(manifest("1", "1.2.0", "http://table.invalid/a", build_))});
  table.answer("http://table.invalid/a", {answered(build_)});
  CycleSignal signal;
  std::vector<std::string> beside_then;
  qmtest::FakeClock clock([&](int wait, Wakeup&, qmtest::FakeClock& k) {
    if (wait == 3) {
      beside_then = beside(prog);
      k.advance(std::chrono::hours(2));  // into the window
    }
    if (wait == 6) signal.requestStop();
  });
  // The window opens two hours from the clock's start, for an hour.
  const std::time_t start = std::chrono::system_clock::to_time_t(clock.utcNow());
  std::tm local{};
  ::localtime_r(&start, &local);
  const int at = local.tm_hour * 60 + local.tm_min;
  auto log = std::make_shared<HeldLog>([&clock] { return clock.elapsed() + " "; }, prog);
  UpdateSettings s = following(log);
  s.install_window = {std::chrono::minutes((at + 110) % 1440), std::chrono::minutes((at + 170) % 1440)};
  runCycle(
      s, prog, resolveProgram(prog), clock, signal, [] { return 1.0; }, realEnv(), &table);
  std::vector<std::string> got;
  for (const std::string& e : log->lines()) {
    if (e.find(" begun ") != std::string::npos || e.find(" restart ") != std::string::npos ||
        e.find(" started ") != std::string::npos)
      got.push_back(e.substr(e.find(' ') + 1, e.find(prog) == std::string::npos
                                                  ? std::string::npos
                                                  : e.find(prog) - e.find(' ') - 1));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"begun 1.2.0", "restart ", "started ok"}));
  EXPECT_EQ(beside_then.size(), 1u) << "held staged beside the file, not installed";
  EXPECT_EQ(table.askedFor("http://table.invalid/a"), 1u) << "fetched once, before the window";
  EXPECT_EQ(qmtest::readFile(prog), build_);
  EXPECT_TRUE(ran(prog)) << "the restarted build ran";
  EXPECT_TRUE(beside(prog).empty());
}

// What the offer says: the notes of the versions it moves across, newest
// first (partial when the manifest leaves one out), the critical mark, and
// the bytes this copy will fetch (the patch from its own bytes, where the
// entry lists one it decodes). A manifest re-signed by another key changes
// nothing of it: its notes are never heard.
TEST_F(HeldReleaseTest, AnOfferCarriesItsSignedNotesCriticalMarkAndFetchSize) {
  const std::string old_build = "old build";
  const std::string notes = R"(, "critical": true, "notes": [)"
                            R"({"version": "1.3.0", "date": "2027-01-03", "text": "newer than offered"},)"
                            R"({"version": "1.2.0", "date": "2027-01-02", "text": "two"},)"
                            R"({"version": "1.1.0", "date": "2027-01-01", "text": "one"},)"
                            R"({"version": "1.0.0", "date": "2026-12-31", "text": "running"}])";
  const std::string patch = R"(, "patches": [{"from": ")" + qmtest::sha256Hex(old_build) +
                            R"(", "url": "p", "sha256": ")" + std::string(64, 'c') + R"(", "size": 121}])";
  const std::string other_patch = R"(, "patches": [{"from": ")" + std::string(64, 'd') +
                                  R"(", "url": "p", "sha256": ")" + std::string(64, 'c') +
                                  R"(", "size": 121}])";
  Patch zstd;
  zstd.size = 121;
  const std::string patch_size = patchUsable(zstd, build_.size()) ? "121" : "";
  struct Case {
    const char* name;
    std::string running;
    std::string extra;
    std::string want;
  } cases[] = {
      {"two behind", "1.0.0", notes + other_patch,
       "offer 1.2.0 fetch " + std::to_string(build_.size()) +
           " critical 1.2.0@2027-01-02:two 1.1.0@2027-01-01:one"},
      {"history cut short", "0.9.0",
       R"(, "notes": [{"version": "1.2.0", "date": "2027-01-02", "text": "two"}], "notes_before": "1.1.0")",
       "offer 1.2.0 fetch " + std::to_string(build_.size()) + " partial 1.2.0@2027-01-02:two"},
      {"none kept", "1.1.0", "", "offer 1.2.0 fetch " + std::to_string(build_.size())},
      {"a patch from its own bytes", "1.1.0", patch,
       "offer 1.2.0 fetch " + (patch_size.empty() ? std::to_string(build_.size()) : patch_size)},
  };
  for (const Case& c : cases) {
    const std::string prog = progIn("offer-" + std::to_string(&c - cases));
    qmtest::TableTransport table;
    table.answer(kHeldManifest,
                 {answered(manifest("1", "1.2.0", "http://table.invalid/a", build_, c.extra))});
    CycleSignal signal;
    qmtest::FakeClock clock([&](int wait, Wakeup&, qmtest::FakeClock&) {
      if (wait == 1) {
        // Re-signed by another key, with notes of its own.
        table.answer(kHeldManifest,
                     {answered(manifest("2", "1.3.0", "http://table.invalid/a", newer_,
                                        R"(, "notes": [{"version": "1.3.0", "date": "2027-01-03", )"
                                        R"("text": "forged"}])",
                                        "b"))});
      }
      if (wait == 3) signal.requestStop();
    });
    keys_.make("b");
    auto log = std::make_shared<HeldLog>([] { return std::string(); }, prog);
    UpdateSettings s = following(log);
    s.running_version = c.running;
    s.install = Install::kWhenAsked;
    runCycle(
        s, prog, resolveProgram(prog), clock, signal, [] { return 1.0; }, realEnv(), &table);
    std::vector<std::string> offers;
    std::string all;
    for (const std::string& e : log->lines()) {
      all += e + "\n";
      if (e.find("offer ") != std::string::npos) offers.push_back(e);
    }
    EXPECT_EQ(offers, (std::vector<std::string>{c.want})) << c.name;
    EXPECT_EQ(all.find("forged"), std::string::npos) << c.name << ": " << all;
    EXPECT_NE(all.find("manifest verification"), std::string::npos) << c.name << ": the forgery was refused";
    const UpdaterState state = signal.offers().snapshot(c.running);
    EXPECT_EQ(state.offered.version, "1.2.0") << c.name;
  }
}

// The manifest's notes as read: a list whose versions fall, each with a
// day and a text of at most 64 KiB, and a notes_before below them; any
// other is refused as the entry's fault.
TEST(ReleaseNotesTest, OnlyAWellFormedListOfNotesIsRead) {
  const std::string entry_head =
      R"({"program": "quillmarsh", "serial": 1, "expires": "2099-01-01T00:00:00Z", "builds": {"quillmarsh-linux": )"
      R"({"version": "2.0.0", "url": "b", "size": 1, "sha256": ")" +
      std::string(64, 'a') + "\"";
  const auto note = [](const std::string& v, const std::string& date, const std::string& text) {
    return R"({"version": ")" + v + R"(", "date": ")" + date + R"(", "text": ")" + text + "\"}";
  };
  struct Case {
    const char* name;
    std::string members;
    bool ok;
  } cases[] = {
      {"two, falling",
       R"(, "notes": [)" + note("2.0.0", "2027-01-02", "b") + "," + note("1.0.0", "2027-01-01", "a") +
           R"(], "notes_before": "0.9.0")",
       true},
      {"rising",
       R"(, "notes": [)" + note("1.0.0", "2027-01-01", "a") + "," + note("2.0.0", "2027-01-02", "b") + "]",
       false},
      {"a date that is none", R"(, "notes": [)" + note("2.0.0", "2027-02-30", "b") + "]", false},
      {"a version that is not SemVer", R"(, "notes": [)" + note("2.0", "2027-01-02", "b") + "]", false},
      {"text over 64 KiB", R"(, "notes": [)" + note("2.0.0", "2027-01-02", std::string(65537, 'x')) + "]",
       false},
      {"notes_before not below them",
       R"(, "notes": [)" + note("1.0.0", "2027-01-01", "a") + R"(], "notes_before": "1.5.0")", false},
      {"not a list", R"(, "notes": "b")", false},
      {"critical not a boolean", R"(, "critical": "yes")", false},
  };
  for (const Case& c : cases) {
    Manifest m;
    const Error e = readManifest(entry_head + c.members + "}}}", "quillmarsh", "quillmarsh-linux", 0, &m);
    EXPECT_EQ(e.ok(), c.ok) << c.name << ": " << e.toString();
    if (!c.ok) {
      EXPECT_TRUE(e.is(Mismatch::kNoBuild)) << c.name << ": " << e.toString();
    }
  }
}

}  // namespace
}  // namespace quillmarsh
