// The check cycle on a fake clock, against a real server: each row is a
// situation and the events the observer must hear, stamped with the fake
// time at which it heard them. Nothing here sleeps through a period.
#include "updater/cycle/cycle.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "faulty_env.hpp"
#include "quillmarsh/updater.hpp"
#include "support.hpp"
#include "table_transport.hpp"
#include "updater/install/program.hpp"
#include "updater/transfer/patch.hpp"
#include "updater/trust/rollout.hpp"
#include "updater/trust/state.hpp"

namespace quillmarsh {
namespace {

using Events = std::vector<std::string>;

// The events of `all` that contain `what` (" begun ", say), in order.
Events having(const Events& all, const char* what) {
  Events out;
  for (const std::string& e : all) {
    if (e.find(what) != std::string::npos) out.push_back(e);
  }
  return out;
}

// What the test does at a wait of the cycle.
// kCorrectManifest serves a newer manifest whose build (1.2.1) verifies.
enum class AtWait { kNothing, kStop, kCheckNow, kBreakManifest, kCorrectManifest };

struct Row {
  const char* name;
  // Pinned: the target's version and the fixture route it is served at.
  // Channel: the manifest's version and route (serial 1, signed by `key`).
  bool channel;
  const char* version;
  const char* route;
  const char* key = "a";                         // who signs the manifest
  const char* expires = "2099-01-01T00:00:00Z";  // the manifest's expiry
  std::chrono::seconds channel_period{1};        // under the cycle's: every cycle fetches
  std::map<int, AtWait> at_wait = {};
  bool stop_in_download = false;  // stopped from another thread once the build is asked for
  Events want = {};               // "@" stands for the program's path
  int conditional_fetches = -1;   // of the manifest, when it matters
  bool wrong_digest = false;      // the manifest's entry names bytes the build does not have
  int rollout = -1;               // the entry's rollout percent; -1: none
};

class CycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qmtest::writeFile(t_ / "payload", script_);
    ::mkdir((t_ / "www").c_str(), 0755);
    server_.emplace(t_ / "payload", "127.0.0.1", t_ / "www");
    ASSERT_TRUE(server_->started());
    pub_a_ = keys_.make("a");
    keys_.make("b");
  }

  std::string manifest(const Row& r, const std::string& serial = "1") const {
    const std::string url = server_->url("/" + std::string(r.route));
    std::string builds =
        R"({"quillmarsh-linux": )" +
        qmtest::entryOf(r.version, url, r.wrong_digest ? std::string(64, 'e') : qmtest::sha256Hex(script_),
                        std::to_string(script_.size())) +
        "}";
    if (r.rollout >= 0) {
      // The entry's last brace, then the rollout inside it.
      builds.insert(builds.size() - 2, R"(, "rollout": {"percent": )" + std::to_string(r.rollout) + "}");
    }
    return qmtest::Keys::sign(qmtest::payloadOf("quillmarsh", serial, r.expires, builds),
                              {keys_.priv(r.key)});
  }

  // The settings of a 1.0.0 copy following the channel at www/`file`,
  // signed by "a", with the library's defaults otherwise.
  UpdateSettings following(const std::string& file, std::shared_ptr<UpdateObserver> log) const {
    UpdateSettings s;
    s.running_version = "1.0.0";
    s.observer = std::move(log);
    s.channel.url = server_->url("/files/" + file);
    s.channel.keys_pem = {pub_a_};
    s.channel.program = "quillmarsh";
    s.channel.build_name = "quillmarsh-linux";
    return s;
  }

  // Runs `r` to its end; returns the events, and leaves the program at *prog.
  Events run(const Row& r, std::string* prog) {
    const std::string name = std::string(r.name).replace(0, 0, "");
    std::string file = name;
    for (char& c : file)
      if (c == ' ' || c == ',') c = '-';
    *prog = t_ / ("prog-" + file);
    qmtest::writeFile(*prog, "old build", 0755);
    const std::string manifest_path = t_ / ("www/" + file + ".json");
    if (r.channel) qmtest::writeFile(manifest_path, manifest(r));

    qmtest::FakeClock clock([&](int wait, Wakeup& signal, qmtest::FakeClock&) {
      auto it = r.at_wait.find(wait);
      if (it == r.at_wait.end()) return;
      switch (it->second) {
        case AtWait::kNothing:
          break;
        case AtWait::kStop:
          signal.requestStop();
          break;
        case AtWait::kCheckNow:
          signal.requestCheckNow();
          break;
        case AtWait::kBreakManifest:
          qmtest::writeFile(manifest_path, "{\"payloadType\": ");
          break;
        case AtWait::kCorrectManifest: {
          Row fixed = r;
          fixed.version = "1.2.1";
          fixed.wrong_digest = false;
          qmtest::writeFile(manifest_path, manifest(fixed, "2"));
          break;
        }
      }
    });
    auto log = std::make_shared<qmtest::EventLog>([&clock] { return clock.elapsed() + " "; });
    UpdateSettings s;
    s.running_version = r.channel ? "1.0.0" : "1.0";
    s.period = std::chrono::seconds(5);
    s.observer = log;
    if (r.channel) {
      s.channel.url = server_->url("/files/" + file + ".json");
      s.channel.keys_pem = {pub_a_};
      s.channel.program = "quillmarsh";
      s.channel.build_name = "quillmarsh-linux";
      s.channel.period = r.channel_period;
      s.probation =
          std::chrono::seconds(0);  // the restart as a pinned target's; probation has rows of its own
    } else {
      s.target = {r.version, server_->url("/" + std::string(r.route)), qmtest::sha256Hex(script_),
                  script_.size()};
    }
    CycleSignal signal;
    std::atomic<bool> done{false};
    std::thread stopper;
    if (r.stop_in_download) {
      // Once the build's request has reached the server, the transfer is
      // under way: stop it there.
      stopper = std::thread([&] {
        for (int i = 0; i < 3000 && !done; ++i) {
          for (const std::string& req : server_->requests()) {
            if (req.find("\"/" + std::string(r.route) + "\"") != std::string::npos) {
              signal.requestStop();
              return;
            }
          }
          ::usleep(10000);
        }
      });
    }
    // Every spread at its middle, so that each backoff and period is exact.
    runCycle(s, *prog, resolveProgram(*prog), clock, signal, [] { return 1.0; });
    done = true;
    if (stopper.joinable()) stopper.join();
    return log->events();
  }

  // Serves www/`file`: a manifest of `serial` whose one entry names
  // `version` at `url`, with `sha256` and `size`, signed by "a".
  void serveEntry(const std::string& file, const std::string& serial, const std::string& version,
                  const std::string& url, const std::string& sha256, size_t size) const {
    qmtest::writeFile(
        t_ / ("www/" + file),
        qmtest::Keys::sign(
            qmtest::payloadOf("quillmarsh", serial, "2099-01-01T00:00:00Z",
                              R"({"quillmarsh-linux": )" +
                                  qmtest::entryOf(version, url, sha256, std::to_string(size)) + "}"),
            {keys_.priv("a")}));
  }

  // One run of the program at `prog` with `s`: its cycles until the
  // `waits`-th wait, `at_wait` (when set) told of each wait first. Returns
  // the events, each stamped with the fake time.
  Events runUntil(int waits, UpdateSettings s, const std::string& prog,
                  const std::function<void(int)>& at_wait = {}, double factor = 1.0) {
    qmtest::FakeClock clock([&](int wait, Wakeup& signal, qmtest::FakeClock&) {
      if (at_wait) at_wait(wait);
      if (wait >= waits) signal.requestStop();
    });
    auto log = std::make_shared<qmtest::EventLog>([&clock] { return clock.elapsed() + " "; });
    s.observer = log;
    CycleSignal signal;
    runCycle(s, prog, resolveProgram(prog), clock, signal, [factor] { return factor; });
    return log->events();
  }

  // How many requests the fixture received for `path`.
  size_t requestsFor(const std::string& path) const {
    const std::vector<std::string> log = server_->requests();
    return static_cast<size_t>(std::count_if(log.begin(), log.end(), [&](const std::string& r) {
      return r.find(R"("path": ")" + path + "\"") != std::string::npos;
    }));
  }

  qmtest::TempDir t_;
  qmtest::Keys keys_{t_};
  std::string pub_a_;
  const std::string script_ = "#!/bin/sh\n: > \"$0.ran\"\n";
  std::optional<qmtest::FixtureServer> server_;
};

const std::string kShort = "failed verification " + std::to_string(int(Mismatch::kShort));
const std::string kBadSignature = "manifest verification " + std::to_string(int(Mismatch::kSignature));
const std::string kMalformed = "manifest verification " + std::to_string(int(Mismatch::kMalformed));

TEST_F(CycleTest, EachSituationGivesItsEvents) {
  const Row rows[] = {
      {.name = "pinned, up to date",
       .channel = false,
       .version = "1.0",
       .route = "build",
       .at_wait = {{3, AtWait::kStop}},
       .want = {"5s check 1.0", "10s check 1.0", "15s check 1.0"}},
      {.name = "pinned, newer",
       .channel = false,
       .version = "2.0",
       .route = "build",
       .want = {"5s check 1.0", "5s begun 2.0", "5s restart @ [-graceful]", "5s started ok"}},
      {.name = "pinned, failure then success",
       .channel = false,
       .version = "2.0",
       .route = "fail-first/1/x",
       .want = {"5s check 1.0", "5s begun 2.0", "5s " + kShort, "10s check 1.0", "10s begun 2.0",
                "10s restart @ [-graceful]", "10s started ok"}},
      {.name = "pinned, stop in a wait",
       .channel = false,
       .version = "1.0",
       .route = "build",
       .at_wait = {{1, AtWait::kStop}},
       .want = {"5s check 1.0"}},
      {.name = "pinned, stop before the first",
       .channel = false,
       .version = "2.0",
       .route = "build",
       .at_wait = {{0, AtWait::kStop}}},
      {.name = "pinned, stop in a download",
       .channel = false,
       .version = "2.0",
       .route = "hold",
       .stop_in_download = true,
       .want = {"5s check 1.0", "5s begun 2.0", "5s failed cancelled 0"}},
      {.name = "pinned, check now",
       .channel = false,
       .version = "1.0",
       .route = "build",
       .at_wait = {{0, AtWait::kCheckNow}, {2, AtWait::kStop}},
       .want = {"0s check 1.0", "5s check 1.0"}},
      {.name = "channel, up to date with 304s",
       .channel = true,
       .version = "1.0.0",
       .route = "build",
       .at_wait = {{3, AtWait::kStop}},
       .want = {"5s check 1.0.0", "5s manifest ok", "10s check 1.0.0", "10s manifest ok", "15s check 1.0.0",
                "15s manifest ok"},
       .conditional_fetches = 2},
      {.name = "channel, newer",
       .channel = true,
       .version = "1.2.0",
       .route = "build",
       .want = {"5s check 1.0.0", "5s manifest ok", "5s begun 1.2.0", "5s restart @ [-graceful]",
                "5s started ok"}},
      {.name = "channel, refused",
       .channel = true,
       .version = "1.2.0",
       .route = "build",
       .key = "b",
       .at_wait = {{2, AtWait::kStop}},
       .want = {"5s check 1.0.0", "5s " + kBadSignature, "10s check 1.0.0", "10s " + kBadSignature}},
      // In force until 8 s: tried at 5 s, and no more once it has expired,
      // though it is not fetched again.
      {.name = "channel, expiry during a run",
       .channel = true,
       .version = "1.2.0",
       .route = "short",
       .expires = "2027-01-15T08:00:08Z",
       .channel_period = std::chrono::seconds(300),
       .at_wait = {{3, AtWait::kStop}},
       .want = {"5s check 1.0.0", "5s manifest ok", "5s begun 1.2.0", "5s " + kShort, "5s backoff 1.2.0 5s",
                "10s check 1.0.0", "15s check 1.0.0"}},
      // The manifest breaks after the first fetch: the one accepted stays in
      // force, and its build is tried again.
      {.name = "channel, a failed fetch keeps the last",
       .channel = true,
       .version = "1.2.0",
       .route = "short",
       .at_wait = {{1, AtWait::kBreakManifest}, {2, AtWait::kStop}},
       .want = {"5s check 1.0.0", "5s manifest ok", "5s begun 1.2.0", "5s " + kShort, "5s backoff 1.2.0 5s",
                "10s check 1.0.0", "10s " + kMalformed, "10s begun 1.2.0", "10s " + kShort,
                "10s backoff 1.2.0 10s"}},
      // A check now fetches the manifest, though its period has not passed.
      {.name = "channel, check now",
       .channel = true,
       .version = "1.0.0",
       .route = "build",
       .channel_period = std::chrono::seconds(300),
       .at_wait = {{1, AtWait::kCheckNow}, {2, AtWait::kStop}},
       .want = {"5s check 1.0.0", "5s manifest ok", "5s check 1.0.0", "5s manifest ok"}},
  };
  for (const Row& r : rows) {
    const size_t before = server_->requests().size();
    std::string prog;
    const Events got = run(r, &prog);
    Events want = r.want;
    for (std::string& e : want)
      if (size_t at = e.find('@'); at != std::string::npos) e.replace(at, 1, prog);
    EXPECT_EQ(got, want) << r.name;
    const bool restarted = !want.empty() && want.back().find("started ok") != std::string::npos;
    if (restarted) {
      EXPECT_EQ(qmtest::readFile(prog), script_) << r.name;
    } else {
      EXPECT_EQ(qmtest::readFile(prog), "old build") << r.name << ": the file is untouched";
    }
    if (r.conditional_fetches >= 0) {
      const std::vector<std::string> log = server_->requests();
      int conditional = 0;
      for (size_t i = before; i < log.size(); ++i)
        conditional += log[i].find("If-None-Match") != std::string::npos;
      EXPECT_EQ(conditional, r.conditional_fetches) << r.name;
    }
  }
  // Nothing was left beside any program but what a started one marks.
  for (const std::string& name : qmtest::listDir(t_.path())) {
    const bool expected = name == "payload" || name == "www" || name.rfind("prog-", 0) == 0 ||
                          (name.size() > 4 && name.substr(name.size() - 4) == ".pem");
    EXPECT_TRUE(expected) << "left beside the programs: " << name;
  }
}

// A channel's build that never verifies is tried again after 5, 10, 20 and
// 40 s, not every cycle; a corrected entry is taken at the next cycle.
TEST_F(CycleTest, AFailingBuildBacksOffAndACorrectedOneIsTakenAtOnce) {
  // Its bytes never match its entry's digest, until the entry is mended.
  Row r{.name = "channel, backoff",
        .channel = true,
        .version = "1.2.0",
        .route = "build",
        .at_wait = {{12, AtWait::kCorrectManifest}}};
  r.wrong_digest = true;
  std::string prog;
  const Events got = run(r, &prog);
  const Events attempts = having(got, " begun "), backoffs = having(got, " backoff ");
  EXPECT_EQ(attempts, (Events{"5s begun 1.2.0", "10s begun 1.2.0", "20s begun 1.2.0", "40s begun 1.2.0",
                              "65s begun 1.2.1"}))
      << "at most 5 attempts in the first minute, then the corrected entry at once";
  EXPECT_EQ(backoffs, (Events{"5s backoff 1.2.0 5s", "10s backoff 1.2.0 10s", "20s backoff 1.2.0 20s",
                              "40s backoff 1.2.0 40s"}));
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got.back(), "65s started ok");
  EXPECT_EQ(qmtest::readFile(prog), script_);
}

// A download broken off halfway is taken up at once, in the same attempt,
// from where it stopped, since it got somewhere; a pinned build asks for
// the rest alike (here its server answers with the whole build).
TEST_F(CycleTest, ADownloadBrokenOffIsTakenUpInTheSameAttempt) {
  const std::string kept = std::to_string(script_.size() / 2);
  struct Case {
    const char* name;
    bool channel;
    Events want;
  } cases[] = {
      {"channel, resumed",
       true,
       {"5s check 1.0.0", "5s manifest ok", "5s begun 1.2.0", "5s resumed 1.2.0 from " + kept, "5s restart",
        "5s started ok"}},
      {"pinned, resumed",
       false,
       {"5s check 1.0", "5s begun 1.2.0", "5s resumed 1.2.0 from " + kept, "5s restart", "5s started ok"}},
  };
  for (const Case& c : cases) {
    Row r{.name = c.name,
          .channel = c.channel,
          .version = "1.2.0",
          .route = c.channel ? "resume/proper" : "resume/whole"};
    std::string prog;
    Events got = run(r, &prog);
    for (std::string& e : got) {
      if (e.rfind("restart", e.find(' ') + 1) == e.find(' ') + 1) e = e.substr(0, e.find(' ')) + " restart";
    }
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(qmtest::readFile(prog), script_) << c.name;
  }
}

// The cycle against a table of answers, with no server: a transfer that
// breaks off having moved forward is taken up at once, in the same
// attempt; one that moved less than 1% of the build fails the attempt,
// and the next cycle takes it up; a patch that fails gives way to the
// whole build in the same attempt.
TEST_F(CycleTest, EachBrokenTransferGivesItsEvents) {
  using Answer = qmtest::TableTransport::Answer;
  // 3,037 bytes that run as the program: 1% is 30.
  const std::string build = script_ + "#" + std::string(3000, 'x') + "\n";
  const std::string old_build = "old build";
  const auto cut = [&](std::int64_t after) {
    Answer a;
    a.body = build;
    a.cut_after = after;
    return a;
  };
  const Answer whole = cut(-1);
  struct Case {
    const char* name;
    std::vector<Answer> answers;  // the build's
    bool patch;                   // the target lists a patch from the old build, which its host has not
    int stop_at;                  // the wait the cycle is stopped at, if it runs that long
    Events want;
    std::vector<std::uint64_t> ranges;  // where each GET of the build asked to start
  } cases[] = {
      {"cut twice, taken up in one attempt",
       {cut(1000), cut(1000), whole},
       false,
       9,
       {"5s check 1.0", "5s begun 2.0", "5s resumed 2.0 from 1000", "5s resumed 2.0 from 2000",
        "5s restart @ [-graceful]", "5s started ok"},
       {0, 1000, 2000}},
      {"a cut that moved too little fails the attempt",
       {cut(10)},
       false,
       2,
       {"5s check 1.0", "5s begun 2.0", "5s failed http client 18", "10s check 1.0", "10s begun 2.0",
        "10s resumed 2.0 from 10", "10s failed http client 18"},
       {0, 10}},
      {"a patch that fails falls back to the whole build",
       {whole},
       true,
       9,
       {"5s check 1.0", "5s begun 2.0", "5s patch 2.0 http status 404", "5s restart @ [-graceful]",
        "5s started ok"},
       {0}},
  };
  int n = 0;
  for (const Case& c : cases) {
    if (c.patch && !patchesSupported()) continue;
    const std::string prog = t_ / ("prog-table-" + std::to_string(++n));
    qmtest::writeFile(prog, old_build, 0755);
    const std::string url = "http://table.invalid/build-" + std::to_string(n);
    qmtest::TableTransport table;
    table.answer(url, c.answers);
    UpdateSettings s;
    s.running_version = "1.0";
    s.period = std::chrono::seconds(5);
    s.target = {"2.0", url, qmtest::sha256Hex(build), build.size()};
    if (c.patch)
      s.target.patches = {
          Patch{qmtest::sha256Hex(old_build), "http://table.invalid/patch", std::string(64, 'b'), 100}};
    qmtest::FakeClock clock([&](int wait, Wakeup& signal, qmtest::FakeClock&) {
      if (wait >= c.stop_at) signal.requestStop();
    });
    auto log = std::make_shared<qmtest::EventLog>([&clock] { return clock.elapsed() + " "; });
    s.observer = log;
    CycleSignal signal;
    runCycle(
        s, prog, resolveProgram(prog), clock, signal, [] { return 1.0; }, realEnv(), &table);
    Events got = log->events();
    for (std::string& e : got) {
      const size_t at = e.find(prog);
      if (at != std::string::npos) e.replace(at, prog.size(), "@");
    }
    EXPECT_EQ(got, c.want) << c.name;
    std::vector<std::uint64_t> ranges;
    for (const qmtest::TableTransport::Asked& a : table.asked()) {
      if (a.url != url) continue;
      ranges.push_back(a.range_from);
      if (a.range_from > 0) {
        EXPECT_EQ(a.if_range, "\"table\"") << c.name << ": under its validator";
      }
    }
    EXPECT_EQ(ranges, c.ranges) << c.name;
    EXPECT_EQ(table.askedFor("http://table.invalid/patch"), c.patch ? 1u : 0u) << c.name;
    EXPECT_EQ(qmtest::readFile(prog) == build, c.want.back() == "5s started ok") << c.name;
  }
}

// A copy keeps its connection from one check to the next where the host
// keeps it open: every check of the manifest goes over the first one.
TEST_F(CycleTest, ChecksGoOverOneConnection) {
  serveEntry("kept.json", "1", "1.0.0", server_->url("/build"), qmtest::sha256Hex(script_), script_.size());
  const std::string prog = t_ / "prog-kept";
  qmtest::writeFile(prog, "old build", 0755);
  UpdateSettings s = following("kept.json", nullptr);
  s.channel.period = std::chrono::seconds(1);  // under the cycle's: every cycle fetches
  (void)runUntil(3, s, prog);
  std::vector<int> connections;
  for (const std::string& line : server_->requests()) {
    const nlohmann::json r = nlohmann::json::parse(line);
    if (r["path"] == "/files/kept.json") connections.push_back(r["connection"].get<int>());
  }
  ASSERT_EQ(connections.size(), 3u) << "three checks";
  EXPECT_EQ(connections, std::vector<int>(3, connections.front()))
      << "each over the first check's connection";
}

// A channel period is kept to the cycle nearest its end, whatever the
// spread: one of a cycle fetches at every cycle, one of two cycles at
// every other one.
TEST_F(CycleTest, AChannelPeriodIsKeptToTheNearestCycle) {
  struct Case {
    const char* name;
    int cycles;      // of the channel's period
    double factor;   // the spread drawn for every period
    size_t fetches;  // of the manifest, in five cycles
  };
  const Case cases[] = {
      {"one cycle, spread longer", 1, 1.1, 5},
      {"one cycle, spread shorter", 1, 0.9, 5},
      {"two cycles, spread longer", 2, 1.1, 3},
      {"two cycles, spread shorter", 2, 0.9, 3},
  };
  for (const Case& c : cases) {
    const std::string file = std::string("near-") + std::to_string(c.cycles) + "-" +
                             std::to_string(static_cast<int>(c.factor * 10)) + ".json";
    serveEntry(file, "1", "1.0.0", server_->url("/build"), qmtest::sha256Hex(script_), script_.size());
    const std::string prog = t_ / ("prog-" + file);
    qmtest::writeFile(prog, "old build", 0755);
    UpdateSettings s = following(file, nullptr);
    s.channel.period = std::chrono::duration_cast<std::chrono::seconds>(s.period * c.cycles);
    (void)runUntil(5, s, prog, {}, c.factor);
    EXPECT_EQ(requestsFor("/files/" + file), c.fetches) << c.name;
  }
}

// A host that answers 429 or 503 with Retry-After is left alone that long,
// at most an hour, where that is longer than the backoff; the copy then
// updates. Other statuses, and shorter waits, leave the backoff as it is.
TEST_F(CycleTest, AHostsRetryAfterHoldsTheNextAttemptBack) {
  struct Case {
    const char* route;
    bool channel;
    const char* backoff;  // channel: the backoff event; pinned: none is reported
    const char* next;     // when the next attempt begins
  } cases[] = {
      {"busy/20/503", true, "5s backoff 1.2.0 20s", "25s begun 1.2.0"},
      {"busy/20/429", true, "5s backoff 1.2.0 20s", "25s begun 1.2.0"},
      {"busy/99999/503", true, "5s backoff 1.2.0 3600s", "3605s begun 1.2.0"},
      {"busy/future/503", true, "5s backoff 1.2.0 3600s", "3605s begun 1.2.0"},
      {"busy/past/503", true, "5s backoff 1.2.0 5s", "10s begun 1.2.0"},
      {"busy/2/503", true, "5s backoff 1.2.0 5s", "10s begun 1.2.0"},
      {"busy/20/500", true, "5s backoff 1.2.0 5s", "10s begun 1.2.0"},
      {"busy/20/503", false, nullptr, "25s begun 1.2.0"},
  };
  for (const Case& c : cases) {
    // Each case a path of its own: the fixture answers a path busy once.
    const std::string route = std::string(c.route) + (c.channel ? "" : "?pinned");
    std::string name = route;  // names the manifest's file: no slash in it
    for (char& ch : name) {
      if (ch == '/' || ch == '?') ch = '-';
    }
    Row r{.name = name.c_str(), .channel = c.channel, .version = "1.2.0", .route = route.c_str()};
    r.channel_period = std::chrono::seconds(3600 * 2);
    std::string prog;
    const Events got = run(r, &prog);
    const Events attempts = having(got, " begun "), backoffs = having(got, " backoff ");
    const std::string what = std::string(c.route) + (c.channel ? ", channel" : ", pinned");
    EXPECT_EQ(attempts, (Events{"5s begun 1.2.0", c.next})) << what;
    EXPECT_EQ(backoffs, c.backoff ? Events{c.backoff} : Events{}) << what;
    EXPECT_EQ(qmtest::readFile(prog), script_) << what << ": the copy then updates";
  }
}

// A patch broken off is not given up for the whole build: the same
// attempt takes the patch up where it stopped.
TEST_F(CycleTest, APatchBrokenOffIsTakenUpInTheSameAttempt) {
  if (!patchesSupported()) GTEST_SKIP() << "this build has no patch decoder";
  const std::string base = qmtest::pseudoRandom(size_t{300} * 1024, 23);
  const std::string old_build = script_ + "exit 0\n#1.0.0\n" + base;
  std::string new_build = script_ + "exit 0\n#1.2.0\n" + base;
  new_build.replace(200'000, 9, "new code!");
  const std::string patch = qmtest::zstdPatch(t_, old_build, new_build);
  qmtest::writeFile(t_ / "www/cut-new", new_build);
  qmtest::writeFile(t_ / "www/cut.zst", patch);
  std::string entry =
      qmtest::entryOf("1.2.0", "cut-new", qmtest::sha256Hex(new_build), std::to_string(new_build.size()));
  entry.insert(entry.size() - 1, R"(, "patches": [{"from": ")" + qmtest::sha256Hex(old_build) +
                                     R"(", "url": "../cut-file/proper/cut.zst", "sha256": ")" +
                                     qmtest::sha256Hex(patch) + R"(", "size": )" +
                                     std::to_string(patch.size()) + "}]");
  qmtest::writeFile(t_ / "www/cut-patch.json",
                    qmtest::Keys::sign(qmtest::payloadOf("quillmarsh", "1", "2099-01-01T00:00:00Z",
                                                         R"({"quillmarsh-linux": )" + entry + "}"),
                                       {keys_.priv("a")}));
  const std::string prog = t_ / "prog-cut-patch";
  qmtest::writeFile(prog, old_build, 0755);
  qmtest::FakeClock clock([](int wait, Wakeup& signal, qmtest::FakeClock&) {
    if (wait >= 3) signal.requestStop();
  });
  auto log = std::make_shared<qmtest::EventLog>([&clock] { return clock.elapsed() + " "; });
  UpdateSettings s = following("cut-patch.json", log);
  s.probation = std::chrono::seconds(0);
  CycleSignal signal;
  runCycle(s, prog, resolveProgram(prog), clock, signal, [] { return 1.0; });
  EXPECT_EQ(log->events(), (Events{"5s check 1.0.0", "5s manifest ok", "5s begun 1.2.0",
                                   "5s resumed 1.2.0 from " + std::to_string(patch.size() / 2),
                                   "5s restart " + prog + " [-graceful]", "5s started ok"}));
  EXPECT_TRUE(qmtest::readFile(prog) == new_build) << "not the new build";
  int builds = 0;
  for (const std::string& line : server_->requests())
    builds += line.find("/files/cut-new") != std::string::npos;
  EXPECT_EQ(builds, 0) << "the whole build is never fetched";
}

// A second server, another origin, holding the same files: a mirror.
// Each fault of the first address, the manifest's or the build's, gives
// way to the next within the one attempt, and the copy updates from there;
// when every address fails, the build is left whole and backs off as with
// one address.
TEST_F(CycleTest, EachFaultOfAnAddressGivesWayToTheNextWithinOneAttempt) {
  // A build long enough to be cut off: the script, then bytes it never
  // reaches.
  const std::string build = script_ + "exit 0\n" + qmtest::pseudoRandom(size_t{64} * 1024, 31);
  qmtest::writeFile(t_ / "big", build);
  qmtest::FixtureServer origin(t_ / "big", "127.0.0.1", t_ / "www");
  qmtest::FixtureServer mirror(t_ / "big", "127.0.0.1", t_ / "www");
  ASSERT_TRUE(origin.started() && mirror.started());
  const std::string a = origin.url(""), b = mirror.url("");
  const std::string refused = "http://127.0.0.1:" + std::to_string(qmtest::closedPort());
  const std::string replayed = "verification " + std::to_string(int(Mismatch::kReplayed));
  struct Case {
    const char* what;
    std::string channel;  // "NAME" stands for the manifest's file, serial 3
    std::string build;    // the entry's url, then its mirrors
    std::vector<std::string> mirrors;
    std::string moved;  // the one move heard, "FROM TO WHY"
    bool updates;
  };
  const Case cases[] = {
      {"a channel address refusing connections",
       refused + "/files/NAME;" + b + "/files/NAME",
       b + "/build",
       {},
       refused + "/files/NAME " + b + "/files/NAME http client 7",
       true},
      {"a channel address answering 503",
       a + "/status/503;" + b + "/files/NAME",
       b + "/build",
       {},
       a + "/status/503 " + b + "/files/NAME http status 503",
       true},
      {"a channel mirror serving an older valid manifest",
       a + "/files/old-NAME;" + b + "/files/NAME",
       b + "/build",
       {},
       a + "/files/old-NAME " + b + "/files/NAME " + replayed,
       true},
      {"a build address refusing connections",
       a + "/files/NAME",
       refused + "/build",
       {b + "/build"},
       refused + "/build " + b + "/build http client 7",
       true},
      {"a build address answering 503",
       a + "/files/NAME",
       a + "/status/503",
       {b + "/build"},
       a + "/status/503 " + b + "/build http status 503",
       true},
      {"a build address answering 404",
       a + "/files/NAME",
       a + "/nothing-here",
       {b + "/build"},
       a + "/nothing-here " + b + "/build http status 404",
       true},
      {"a build address that trickles",
       a + "/files/NAME",
       a + "/stall/10",
       {b + "/ranged"},
       a + "/stall/10 " + b + "/ranged http client 28",
       true},
      {"every build address failing",
       a + "/files/NAME",
       a + "/status/404",
       {b + "/status/503"},
       a + "/status/404 " + b + "/status/503 http status 404",
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = "mirrors-" + std::to_string(++n) + ".json";
    const auto serve = [&](const std::string& file, const char* serial) {
      std::string entry =
          qmtest::entryOf("1.2.0", c.build, qmtest::sha256Hex(build), std::to_string(build.size()));
      std::string list;
      for (const std::string& m : c.mirrors) list += (list.empty() ? "\"" : ", \"") + m + "\"";
      entry.insert(entry.size() - 1, R"(, "mirrors": [)" + list + "]");
      qmtest::writeFile(t_ / ("www/" + file),
                        qmtest::Keys::sign(qmtest::payloadOf("quillmarsh", serial, "2099-01-01T00:00:00Z",
                                                             R"({"quillmarsh-linux": )" + entry + "}"),
                                           {keys_.priv("a")}));
    };
    serve(name, "3");
    serve("old-" + name, "1");
    std::string channel = c.channel, moved = c.moved;
    for (std::string* text : {&channel, &moved}) {
      for (size_t at; (at = text->find("NAME")) != std::string::npos;) text->replace(at, 4, name);
    }
    const std::string prog = t_ / ("prog-" + name);
    qmtest::writeFile(prog, "old build", 0755);
    // This copy accepted serial 2 in an earlier run.
    const std::string state = t_ / ("state-" + name);
    CopyMemory merged;
    ASSERT_TRUE(StateFile(state, prog).save(CopyMemory{2, 4'070'908'800, {}}, &merged).ok()) << c.what;

    qmtest::FakeClock clock([](int wait, Wakeup& signal, qmtest::FakeClock&) {
      if (wait >= 1) signal.requestStop();
    });
    auto log = std::make_shared<qmtest::EventLog>([&clock] { return clock.elapsed() + " "; });
    UpdateSettings s = following(name, log);
    s.channel.url = channel;
    s.channel.period = std::chrono::seconds(1);
    s.state_folder = state;
    s.probation = std::chrono::seconds(0);
    s.limits.stall_time = std::chrono::seconds(1);
    CycleSignal signal;
    runCycle(s, prog, resolveProgram(prog), clock, signal, [] { return 1.0; });
    const Events all = log->events();
    const Events moves = having(all, " mirror "), begun = having(all, " begun "),
                 backoffs = having(all, " backoff ");
    EXPECT_EQ(moves, Events{"5s mirror " + moved}) << c.what;
    EXPECT_EQ(begun, Events{"5s begun 1.2.0"}) << c.what << ": one attempt";
    EXPECT_EQ(qmtest::readFile(prog), c.updates ? build : "old build") << c.what;
    EXPECT_EQ(backoffs, c.updates ? Events{} : Events{"5s backoff 1.2.0 5s"}) << c.what;
    if (std::string(c.what) == "a build address that trickles") {
      const Events& got = log->events();
      EXPECT_NE(std::find(got.begin(), got.end(), "5s resumed 1.2.0 from 1024"), got.end())
          << c.what << ": the bytes it sent are taken up at the mirror";
    }
  }
}

// A host that asked, with Retry-After, to be left alone is passed over for
// the next address for that long, then asked again.
TEST_F(CycleTest, AHeldHostIsPassedOverForAnotherUntilItsTimeIsUp) {
  qmtest::FixtureServer mirror(t_ / "payload", "127.0.0.1", t_ / "www");
  ASSERT_TRUE(mirror.started());
  const Row up_to_date{.name = "held", .channel = true, .version = "1.0.0", .route = "build"};
  qmtest::writeFile(t_ / "www/held.json", manifest(up_to_date));
  qmtest::FakeClock clock([](int wait, Wakeup& signal, qmtest::FakeClock&) {
    if (wait >= 6) signal.requestStop();
  });
  auto log = std::make_shared<qmtest::EventLog>([&clock] { return clock.elapsed() + " "; });
  UpdateSettings s = following("held.json", log);
  // The first answers 503 with Retry-After: 20 once, then what is no
  // manifest at all.
  s.channel.url = server_->url("/busy/20/503") + ";" + mirror.url("/files/held.json");
  s.channel.period = std::chrono::seconds(1);
  s.period = std::chrono::seconds(5);
  CycleSignal signal;
  runCycle(s, t_ / "prog-held", resolveProgram(t_ / "prog-held"), clock, signal, [] { return 1.0; });
  const auto asked = [](const qmtest::FixtureServer& srv, const std::string& path) {
    int n = 0;
    for (const std::string& line : srv.requests()) n += line.find("\"" + path + "\"") != std::string::npos;
    return n;
  };
  // Cycles at 5, 10, ... 30 s: the first host at 5 s, held until 25 s.
  EXPECT_EQ(asked(*server_, "/busy/20/503"), 3) << "asked at 5, 25 and 30 s";
  EXPECT_EQ(asked(mirror, "/files/held.json"), 6) << "asked at every cycle";
  const Events got = log->events();
  EXPECT_EQ(std::count(got.begin(), got.end(), "5s manifest ok"), 1) << "from the mirror";
}

// A channel entry's patches: one from the bytes this copy runs is taken
// instead of the build; any fault on that path is reported and the whole
// build is fetched in the same attempt; a patch from other bytes is never
// fetched.
TEST_F(CycleTest, APatchFromTheOwnBuildIsTakenAndAnyFaultFallsBackInTheSameAttempt) {
  if (!patchesSupported()) GTEST_SKIP() << "this build has no patch decoder";
  // Both builds start with the script that a started build runs, which
  // ends before their bytes.
  const std::string base = qmtest::pseudoRandom(size_t{300} * 1024, 21);
  const std::string old_build = script_ + "exit 0\n#1.0.0\n" + base;
  std::string new_build = script_ + "exit 0\n#1.2.0\n" + base;
  new_build.replace(100'000, 9, "new code!");
  const std::string big_build = new_build + qmtest::pseudoRandom(size_t{32} * 1024 * 1024, 22);
  const std::string good = qmtest::zstdPatch(t_, old_build, new_build);
  std::string flipped = good;
  flipped[good.size() / 2] = static_cast<char>(flipped[good.size() / 2] ^ 0x01);
  qmtest::writeFile(t_ / "www/new", new_build);
  qmtest::writeFile(t_ / "www/big", big_build);
  struct Case {
    const char* name;
    std::string patch;       // served as the patch
    std::string build_file;  // where the entry's build is served, under www/
    std::string from;        // the patch's "from"
    bool falls_back;         // with an event
  };
  const std::string own = qmtest::sha256Hex(old_build);
  const Case cases[] = {
      {"a patch from this build", good, "new", own, false},
      {"a patch with one byte flipped", flipped, "new", own, true},
      {"a patch made from another base", qmtest::zstdPatch(t_, new_build, new_build), "new", own, true},
      {"a single-frame patch of a 32 MiB build", qmtest::zstdPatch(t_, old_build, big_build), "big", own,
       true},
      {"a patch from other bytes than this copy's", good, "new", std::string(64, 'd'), false},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = "patched-" + std::to_string(++n);
    const std::string build = qmtest::readFile(t_ / ("www/" + c.build_file));
    qmtest::writeFile(t_ / ("www/" + name + ".zst"), c.patch);
    const std::string patches = R"([{"from": ")" + c.from + R"(", "url": ")" + name +
                                R"(.zst", "sha256": ")" + qmtest::sha256Hex(c.patch) + R"(", "size": )" +
                                std::to_string(c.patch.size()) + "}]";
    std::string entry =
        qmtest::entryOf("1.2.0", c.build_file, qmtest::sha256Hex(build), std::to_string(build.size()));
    entry.insert(entry.size() - 1, R"(, "patches": )" + patches);
    qmtest::writeFile(t_ / ("www/" + name + ".json"),
                      qmtest::Keys::sign(qmtest::payloadOf("quillmarsh", "1", "2099-01-01T00:00:00Z",
                                                           R"({"quillmarsh-linux": )" + entry + "}"),
                                         {keys_.priv("a")}));
    const std::string prog = t_ / ("prog-" + name);
    qmtest::writeFile(prog, old_build, 0755);
    qmtest::FakeClock clock([](int, Wakeup&, qmtest::FakeClock&) {});
    auto log = std::make_shared<qmtest::EventLog>([&clock] { return clock.elapsed() + " "; });
    UpdateSettings s = following(name + ".json", log);
    s.probation = std::chrono::seconds(0);
    const size_t before = server_->requests().size();
    CycleSignal signal;
    runCycle(s, prog, resolveProgram(prog), clock, signal, [] { return 1.0; });
    Events got = log->events();
    Events want{"5s check 1.0.0", "5s manifest ok", "5s begun 1.2.0"};
    if (c.falls_back) want.push_back("5s patch 1.2.0 verification");
    want.insert(want.end(), {"5s restart " + prog + " [-graceful]", "5s started ok"});
    // A fallback's code is the decoder's or the digest's: its kind is checked.
    for (std::string& e : got)
      if (e.rfind("5s patch 1.2.0 verification ", 0) == 0) e.resize(e.rfind(' '));
    EXPECT_EQ(got, want) << c.name;
    EXPECT_TRUE(qmtest::readFile(prog) == build) << c.name << ": not the entry's build";
    const std::vector<std::string> log_lines = server_->requests();
    int patch_fetches = 0, build_fetches = 0;
    for (size_t i = before; i < log_lines.size(); ++i) {
      patch_fetches += log_lines[i].find("/files/" + name + ".zst") != std::string::npos;
      build_fetches += log_lines[i].find("/files/" + c.build_file + "\"") != std::string::npos;
    }
    const bool fetches_patch = c.from == own;
    EXPECT_EQ(patch_fetches, fetches_patch ? 1 : 0) << c.name;
    EXPECT_EQ(build_fetches, c.falls_back || !fetches_patch ? 1 : 0) << c.name;
  }
}

// An observer that also acts at some events, as a test's hands.
class ActingLog : public qmtest::EventLog {
 public:
  using qmtest::EventLog::EventLog;
  std::function<void()> on_started, on_manifest, on_failed;

  void onStarted(const Error& result) override {
    qmtest::EventLog::onStarted(result);
    if (on_started) on_started();
  }
  void onManifestChecked(const Error& result) override {
    qmtest::EventLog::onManifestChecked(result);
    if (on_manifest) on_manifest();
  }
  void onAttemptFailed(const Error& error) override {
    qmtest::EventLog::onAttemptFailed(error);
    if (on_failed) on_failed();
  }
};

// Probation on the fake clock, with real releases (shell scripts) as real
// processes: each row is how the release behaves, or what befalls it, and
// the events that follow its start. The program's file holds the release
// only once it reached its health point; nothing is left beside it, and
// no release is left running.
TEST_F(CycleTest, EachProbationGivesItsEvents) {
  enum class Act {
    kNone,
    kStopOnStart,
    kPastDeadline,
    kNoDescriptors,
    kPathChanges,
    kRenameFails,
    kFlushFails,
    kDiskFull,
    kStartFails,
    kFullAfterStaging
  };
  struct ProbationRow {
    const char* name;
    const char* body;  // the release's script after its first line, which notes its pid
    Act act;
    Events after;  // the events after "5s begun 1.2.0"
    bool kept;     // the file holds the release afterwards
  };
  const std::string unhealthy = "verification " + std::to_string(int(Mismatch::kUnhealthy));
  const std::string started = "5s restart @ [-graceful]";
  const ProbationRow rows[] = {
      {"healthy",
       "printf k >&3\nexit 0\n",
       Act::kNone,
       {started, "5s started ok", "5s passed 1.2.0", "5s health 1.2.0 ok ok"},
       true},
      {"ended early",
       "exit 3\n",
       Act::kNone,
       {started, "5s started ok", "5s rollback 1.2.0 " + unhealthy, "5s health 1.2.0 rolled-back ok",
        "10s check 1.0.0", "10s manifest ok"},
       false},
      {"descriptor closed",
       "exec 3>&-\nexec sleep 600\n",
       Act::kNone,
       {started, "5s started ok", "5s rollback 1.2.0 " + unhealthy, "5s health 1.2.0 rolled-back ok",
        "10s check 1.0.0", "10s manifest ok"},
       false},
      {"past the deadline",
       "exec sleep 600\n",
       Act::kPastDeadline,
       {started, "5s started ok", "35s rollback 1.2.0 " + unhealthy, "35s health 1.2.0 rolled-back ok",
        "40s check 1.0.0", "40s manifest ok"},
       false},
      {"cannot start",
       nullptr,
       Act::kNone,
       {started, "5s started system 8", "5s rollback 1.2.0 system 8", "5s health 1.2.0 rolled-back ok",
        "10s check 1.0.0", "10s manifest ok"},
       false},
      {"a stop during probation",
       "exec sleep 600\n",
       Act::kStopOnStart,
       {started, "5s started ok", "5s abandoned 1.2.0 cancelled 0"},
       false},
      {"a health channel that cannot be made",
       "printf k >&3\nexit 0\n",
       Act::kNoDescriptors,
       {"5s failed system " + std::to_string(EMFILE), "5s backoff 1.2.0 5s", "10s check 1.0.0",
        "10s manifest ok", "10s begun 1.2.0", "10s restart @ [-graceful]", "10s started ok",
        "10s passed 1.2.0", "10s health 1.2.0 ok ok"},
       true},
      {"a path that is no longer the file it was staged against",
       "printf k >&3\nexec sleep 600\n",
       Act::kPathChanges,
       // Not blamed: tried again after its backoff (and refused, the path
       // still being a directory).
       {started, "5s started ok", "5s abandoned 1.2.0 system " + std::to_string(ESTALE),
        "5s backoff 1.2.0 5s", "10s check 1.0.0", "10s manifest ok", "10s begun 1.2.0",
        "10s failed system " + std::to_string(EISDIR), "10s backoff 1.2.0 10s"},
       false},
      {"a rename that fails",
       "while [ -e \"$0\" ]; do sleep 0.05; done\nprintf k >&3\nexec sleep 600\n",
       Act::kRenameFails,
       // Its staged file gone each time: abandoned twice, the file as it was.
       {started, "5s started ok", "5s abandoned 1.2.0 system " + std::to_string(ENOENT),
        "5s backoff 1.2.0 5s", "10s check 1.0.0", "10s manifest ok", "10s begun 1.2.0",
        "10s restart @ [-graceful]", "10s started ok", "10s abandoned 1.2.0 system " + std::to_string(ENOENT),
        "10s backoff 1.2.0 10s"},
       false},
      {"a flush of the folder that fails after the rename",
       "printf k >&3\nexit 0\n",
       Act::kFlushFails,
       // Renamed is committed: the release runs on, the flush reported.
       {started, "5s started ok", "5s flush 1.2.0 system " + std::to_string(EIO), "5s passed 1.2.0",
        "5s health 1.2.0 ok ok"},
       true},
      {"a disk that fills while the build is staged",
       "printf k >&3\nexit 0\n",
       Act::kDiskFull,
       // Not the release's fault: tried again after its backoff, and the
       // disk still full.
       {"5s failed system " + std::to_string(ENOSPC), "5s backoff 1.2.0 5s", "10s check 1.0.0",
        "10s manifest ok", "10s begun 1.2.0", "10s failed system " + std::to_string(ENOSPC),
        "10s backoff 1.2.0 10s"},
       false},
      {"a start that fails",
       "printf k >&3\nexit 0\n",
       Act::kStartFails,
       {started, "5s started system " + std::to_string(EAGAIN),
        "5s rollback 1.2.0 system " + std::to_string(EAGAIN), "5s health 1.2.0 rolled-back ok",
        "10s check 1.0.0", "10s manifest ok"},
       false},
      {"a rollback on a disk that holds the release and nothing more",
       "exit 3\n",
       Act::kFullAfterStaging,
       // The old build needs nothing written to stay: it is at the path,
       // nothing is left beside it, and the checker goes on; the state
       // file that could not be written is reported, before the rollback
       // that it would have remembered.
       {started, "5s started ok", "5s state system " + std::to_string(ENOSPC),
        "5s rollback 1.2.0 " + unhealthy, "5s health 1.2.0 rolled-back ok", "10s check 1.0.0",
        "10s manifest ok"},
       false},
  };
  int n = 0;
  for (const ProbationRow& r : rows) {
    const std::string name = "probation-" + std::to_string(++n);
    const std::string pid_file = t_ / (name + ".pid");
    const std::string release = r.body == nullptr ? std::string("not a program, and no interpreter line\n")
                                                  : "#!/bin/sh\necho $$ > '" + pid_file + "'\n" + r.body;
    qmtest::writeFile(t_ / ("www/" + name), release);
    qmtest::writeFile(
        t_ / ("www/" + name + ".json"),
        qmtest::Keys::sign(qmtest::payloadOf("quillmarsh", "1", "2099-01-01T00:00:00Z",
                                             R"({"quillmarsh-linux": )" +
                                                 qmtest::entryOf("1.2.0", name, qmtest::sha256Hex(release),
                                                                 std::to_string(release.size())) +
                                                 "}"),
                           {keys_.priv("a")}));
    const std::string prog = t_ / ("prog-" + name);
    qmtest::writeFile(prog, "old build", 0755);
    CycleSignal signal;
    // The cycle ends on its own once the release is kept or abandoned by a
    // stop; otherwise at the wait after the first that followed the start.
    // The deadline passes, or the stop comes, at the probation's first wait
    // that finds nothing to read, once the release runs.
    const auto running = [&] {
      for (int i = 0; i < 1000 && qmtest::readFile(pid_file).empty(); ++i) ::usleep(10000);
    };
    qmtest::FakeClock clock(
        [&](int wait, Wakeup& sig, qmtest::FakeClock&) {
          if (wait >= (r.act == Act::kNoDescriptors ? 4 : 2)) sig.requestStop();
        },
        [&](int wait, Clock::SteadyTime) {
          if (wait != 0 || (r.act != Act::kPastDeadline && r.act != Act::kStopOnStart)) return false;
          running();
          if (r.act == Act::kStopOnStart) signal.requestStop();
          return r.act == Act::kPastDeadline;
        });
    auto log = std::make_shared<ActingLog>([&clock] { return clock.elapsed() + " "; });
    qmtest::FaultyEnv env;
    if (r.act == Act::kPathChanges) {
      log->on_started = [&] {
        ASSERT_EQ(::rename(prog.c_str(), (prog + ".moved").c_str()), 0);
        ASSERT_EQ(::mkdir(prog.c_str(), 0755), 0);
      };
    }
    if (r.act == Act::kRenameFails) {
      // The release runs from its staged file, which goes once the
      // release has it open (a new pid noted): the rename finds nothing to
      // move. The release reports only then.
      log->on_started = [&, seen = std::string()]() mutable {
        for (int i = 0;
             i < 1000 && (qmtest::readFile(pid_file).empty() || qmtest::readFile(pid_file) == seen); ++i)
          ::usleep(10000);
        seen = qmtest::readFile(pid_file);
        int removed = 0;
        for (const std::string& f : qmtest::listDir(t_.path()))
          if (f.rfind(".prog-" + name + ".new-", 0) == 0) removed += ::unlink((t_ / f).c_str()) == 0;
        ASSERT_EQ(removed, 1) << r.name;
      };
    }
    // The faults come from the cycle's Env: no small file system, no
    // lowered limit.
    env.folder_flush_fails = r.act == Act::kFlushFails;
    env.full_from_write = r.act == Act::kDiskFull ? 1 : 0;
    env.start_error = r.act == Act::kStartFails ? EAGAIN : 0;
    if (r.act == Act::kNoDescriptors) {
      // No descriptor for the health channel, once only: back at the failure.
      env.socket_pair_error = EMFILE;
      log->on_failed = [&env] { env.socket_pair_error = 0; };
    }
    // Full from the first write after the release was staged and started.
    if (r.act == Act::kFullAfterStaging) log->on_started = [&env] { env.full_from_write = env.writes + 1; };
    UpdateSettings s = following(name + ".json", log);
    s.channel.period = std::chrono::seconds(1);
    // A folder's flush that fails, and a full disk, fail the state file's
    // save too, which is reported (onStateIgnored): those rows are about
    // the staging, the health channel and the commit alone.
    if (r.act == Act::kFlushFails || r.act == Act::kDiskFull) s.state_folder = "";
    EXPECT_EQ(s.probation, std::chrono::seconds(30)) << "on by default with a channel";
    runCycle(
        s, prog, resolveProgram(prog), clock, signal, [] { return 1.0; }, env);
    Events want{"5s check 1.0.0", "5s manifest ok", "5s begun 1.2.0"};
    for (std::string e : r.after) {
      if (size_t at = e.find('@'); at != std::string::npos) e.replace(at, 1, prog);
      want.push_back(e);
    }
    EXPECT_EQ(log->events(), want) << r.name;
    if (r.act == Act::kFlushFails) {
      EXPECT_EQ(env.failed_flushes.load(), 1) << r.name;
    }
    if (r.act == Act::kDiskFull) {
      EXPECT_GT(env.writes.load(), 0) << r.name << ": the staging wrote";
    }
    if (r.act == Act::kStartFails) {
      EXPECT_GT(env.starts.load(), 0) << r.name;
    }
    if (r.act == Act::kPathChanges) {
      EXPECT_EQ(::rmdir(prog.c_str()), 0) << r.name << ": the directory in the way is left as it was";
      ASSERT_EQ(::rename((prog + ".moved").c_str(), prog.c_str()), 0);
    }
    EXPECT_EQ(qmtest::readFile(prog), r.kept ? release : "old build") << r.name;
    if (!r.kept && r.body != nullptr && r.act != Act::kNoDescriptors && r.act != Act::kDiskFull &&
        r.act != Act::kStartFails) {
      // Started, then ended and collected: its id is no process's.
      const pid_t pid = static_cast<pid_t>(std::stol("0" + qmtest::readFile(pid_file)));
      EXPECT_GT(pid, 0) << r.name << ": the release ran";
      EXPECT_NE(::kill(pid, 0), 0) << r.name << ": the release " << pid << " is gone";
    }
    for (const std::string& f : qmtest::listDir(t_.path()))
      EXPECT_EQ(f.find(".prog-" + name), std::string::npos) << r.name << ": left beside the file: " << f;
  }
}

// Two copies of one file on probation at once, the older release's begun
// first and healthy last: the newer build, committed meanwhile, stays; the
// older release, whose file was staged against the file as it was, is
// ended and never put over it, not then and not at its next cycle.
TEST_F(CycleTest, TwoProbationsOfOnePathKeepTheNewerBuild) {
  const std::string go = t_ / "older-may-report";
  const std::string older_pid = t_ / "older.pid";
  const std::string older = "#!/bin/sh\necho $$ > '" + older_pid + "'\nwhile [ ! -e '" + go +
                            "' ]; do sleep 0.05; done\nprintf k >&3\nexec sleep 600\n";
  const std::string newer = "#!/bin/sh\nprintf k >&3\nexit 0\n";
  qmtest::writeFile(t_ / "www/older", older);
  qmtest::writeFile(t_ / "www/newer", newer);
  const auto channel = [&](const char* serial, const char* version, const std::string& route,
                           const std::string& bytes) {
    qmtest::writeFile(
        t_ / "www/both.json",
        qmtest::Keys::sign(qmtest::payloadOf("quillmarsh", serial, "2099-01-01T00:00:00Z",
                                             R"({"quillmarsh-linux": )" +
                                                 qmtest::entryOf(version, route, qmtest::sha256Hex(bytes),
                                                                 std::to_string(bytes.size())) +
                                                 "}"),
                           {keys_.priv("a")}));
  };
  const std::string prog = t_ / "prog-both";
  qmtest::writeFile(prog, "old build", 0755);
  channel("1", "1.1.0", "older", older);

  // The first copy takes 1.1.0, whose release waits to be let report.
  CycleSignal first_signal;
  qmtest::FakeClock first_clock([](int wait, Wakeup& sig, qmtest::FakeClock&) {
    if (wait >= 2) sig.requestStop();
  });
  auto first_log = std::make_shared<qmtest::EventLog>([&first_clock] { return first_clock.elapsed() + " "; });
  std::thread first([&] {
    runCycle(following("both.json", first_log), prog, resolveProgram(prog), first_clock, first_signal,
             [] { return 1.0; });
  });
  for (int i = 0; i < 1000 && qmtest::readFile(older_pid).empty(); ++i) ::usleep(10000);
  const pid_t older_release = static_cast<pid_t>(std::stol("0" + qmtest::readFile(older_pid)));
  ASSERT_GT(older_release, 0) << "the older release runs";

  // Meanwhile the channel moves on, and the second copy takes 1.2.0 to
  // its end.
  channel("2", "1.2.0", "newer", newer);
  CycleSignal second_signal;
  qmtest::FakeClock second_clock([](int wait, Wakeup& sig, qmtest::FakeClock&) {
    if (wait >= 2) sig.requestStop();
  });
  auto second_log =
      std::make_shared<qmtest::EventLog>([&second_clock] { return second_clock.elapsed() + " "; });
  runCycle(following("both.json", second_log), prog, resolveProgram(prog), second_clock, second_signal,
           [] { return 1.0; });
  EXPECT_EQ(having(second_log->events(), "passed"), Events{"5s passed 1.2.0"});
  ASSERT_EQ(qmtest::readFile(prog), newer);

  // Now the older release reports.
  qmtest::writeFile(go, "");
  first.join();
  const Events want{"5s check 1.0.0", "5s manifest ok", "5s begun 1.1.0",
                    "5s restart " + prog + " [-graceful]", "5s started ok",
                    "5s abandoned 1.1.0 system " + std::to_string(ESTALE), "5s backoff 1.1.0 5s",
                    // The file holds 1.2.0's bytes: nothing to take.
                    "10s check 1.0.0", "10s manifest ok"};
  EXPECT_EQ(first_log->events(), want);
  EXPECT_EQ(qmtest::readFile(prog), newer) << "the newer build stays";
  EXPECT_NE(::kill(older_release, 0), 0) << "the older release " << older_release << " was ended";
  if (::kill(older_release, 0) == 0)
    (void)::kill(older_release, SIGKILL);  // kept wrongly: none outlives the test
  for (const std::string& f : qmtest::listDir(t_.path()))
    EXPECT_EQ(f.find(".prog-both"), std::string::npos) << "left beside the file: " << f;
}

// The real clock: a state folder that others may write is ignored, and
// said so once, whatever lock lies in it; a lock that another process
// holds keeps stop() waiting no longer than any other wait does.
TEST_F(CycleTest, AStateOthersMayTamperWithIsIgnoredAndStopKeepsItsBound) {
  // Nothing to take: the entry is the running version.
  qmtest::writeFile(
      t_ / "www/state.json",
      qmtest::Keys::sign(qmtest::payloadOf("quillmarsh", "1", "2099-01-01T00:00:00Z",
                                           R"({"quillmarsh-linux": )" +
                                               qmtest::entryOf("1.0.0", "build", qmtest::sha256Hex(script_),
                                                               std::to_string(script_.size())) +
                                               "}"),
                         {keys_.priv("a")}));
  const std::string prog = t_ / "prog-state";
  qmtest::writeFile(prog, "old build", 0755);
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    mode_t folder;
    Events want;
  } cases[] = {
      {root ? "a folder all may write, another user's lock in it, held"
            : "a folder all may write, a lock in it held by another process",
       0777,
       {"state system " + std::to_string(EPERM), "check 1.0.0", "manifest ok"}},
      // The save after the manifest waits for the lock; the stop ends that
      // wait, and is no fault of the state's.
      {"the user's own folder, its lock held by another process", 0700, {"check 1.0.0", "manifest ok"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = t_ / ("state-" + std::to_string(&c - cases));
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const std::string lock = StateFile(folder, prog).path() + ".lock";
    qmtest::writeFile(lock, "", 0600);
    if (root && c.folder == 0777) {
      ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(::chmod(folder.c_str(), c.folder), 0);
    const qmtest::LockHolder holder(lock, std::chrono::seconds(20));
    ASSERT_TRUE(holder.held());

    auto log = std::make_shared<qmtest::EventLog>();
    UpdateSettings s = following("state.json", log);
    s.state_folder = folder;
    Updater updater(s, prog);
    ASSERT_TRUE(updater.start().ok());
    updater.checkNow();
    for (int i = 0; i < 10000 && having(log->events(), "manifest").empty(); ++i) ::usleep(1000);
    ::usleep(300000);  // into the save's wait, where there is one
    const auto asked = std::chrono::steady_clock::now();
    updater.stop();
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_LT(took, kStateLockWait) << "stop() waited out the lock: "
                                    << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                                    << " ms";
    EXPECT_EQ(log->events(), c.want);
    EXPECT_EQ(qmtest::listDir(folder), std::vector<std::string>{lock.substr(folder.size() + 1)})
        << "nothing written";
  }
}

// How a probation ended goes to the manifest's host, once, in a request
// that carries nothing of the copy's own: two copies at different paths
// send the same bytes. With reports off, nothing is sent.
TEST_F(CycleTest, AProbationsEndIsReportedWithNothingThatTellsCopiesApart) {
  const auto reports = [this] {
    std::vector<nlohmann::json> out;
    for (const std::string& line : server_->requests()) {
      nlohmann::json r = nlohmann::json::parse(line);
      r.erase("connection");  // the fixture's count of connections, not a part of the request
      if (r["path"].get<std::string>().find("/health/") != std::string::npos) out.push_back(std::move(r));
    }
    return out;
  };
  struct Copy {
    const char* name;
    const char* body;  // the release's script after its interpreter line
    bool reports;
    const char* target;  // the report's request target; null: none sent
    const char* event;
  } copies[] = {
      {"report-a", "exit 3\n", true, "/files/health/1.2.0/rolled-back", "5s health 1.2.0 rolled-back ok"},
      {"report-b", "exit 3\n", true, "/files/health/1.2.0/rolled-back", "5s health 1.2.0 rolled-back ok"},
      {"report-off", "exit 3\n", false, nullptr, nullptr},
      {"report-ok", "printf k >&3\nexit 0\n", true, "/files/health/1.2.0/ok", "5s health 1.2.0 ok ok"},
  };
  std::vector<nlohmann::json> sent;
  for (const Copy& c : copies) {
    const std::string release = std::string("#!/bin/sh\n") + c.body;
    qmtest::writeFile(t_ / ("www/" + std::string(c.name)), release);
    qmtest::writeFile(
        t_ / ("www/" + std::string(c.name) + ".json"),
        qmtest::Keys::sign(qmtest::payloadOf("quillmarsh", "1", "2099-01-01T00:00:00Z",
                                             R"({"quillmarsh-linux": )" +
                                                 qmtest::entryOf("1.2.0", c.name, qmtest::sha256Hex(release),
                                                                 std::to_string(release.size())) +
                                                 "}"),
                           {keys_.priv("a")}));
    const std::string prog = t_ / ("prog-" + std::string(c.name));
    qmtest::writeFile(prog, "old build", 0755);
    CycleSignal signal;
    qmtest::FakeClock clock([](int wait, Wakeup& sig, qmtest::FakeClock&) {
      if (wait >= 2) sig.requestStop();
    });
    auto log = std::make_shared<qmtest::EventLog>([&clock] { return clock.elapsed() + " "; });
    UpdateSettings s = following(std::string(c.name) + ".json", log);
    s.health_reports = c.reports;
    // A header of the program's own is for the manifest's host; a report
    // carries none of it.
    s.headers = {{"Authorization", std::string("Bearer token-of-") + c.name}};
    const size_t before = reports().size();
    runCycle(s, prog, resolveProgram(prog), clock, signal, [] { return 1.0; });
    const std::vector<nlohmann::json> now = reports();
    const Events events = log->events();
    if (c.target == nullptr) {
      EXPECT_EQ(now.size(), before) << c.name << ": reports off, none sent";
      EXPECT_EQ(having(events, "health"), Events{}) << c.name;
      continue;
    }
    ASSERT_EQ(now.size(), before + 1) << c.name << ": one report, never tried again";
    const nlohmann::json& r = now.back();
    EXPECT_EQ(r["method"], "GET") << c.name;
    EXPECT_EQ(r["target"], c.target) << c.name << ": beside the manifest, no query";
    for (const auto& header : r["headers"]) {
      const std::string name = header[0];
      EXPECT_NE(name, "Cookie") << c.name;
      EXPECT_NE(name, "Authorization") << c.name << ": the program's headers stay with its fetches";
    }
    EXPECT_EQ(having(events, "health"), Events{c.event}) << c.name;
    sent.push_back(r);
  }
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].dump(), sent[1].dump()) << "two copies at two paths send the same request";
}

// The buckets of tests/vectors/rollout.json, which rollout_test.py meets
// too: each case's identity from its parts, its bucket, and who is in.
TEST(RolloutTest, BucketsOfTheVectors) {
  const nlohmann::json v =
      nlohmann::json::parse(qmtest::readFile(std::string(QUILLMARSH_VECTORS) + "/rollout.json"));
  ASSERT_GE(v["cases"].size(), 6u);
  for (const nlohmann::json& c : v["cases"]) {
    const std::string identity = identityOf(c["machine_id"], c["host_name"], c["path"]);
    const std::string version = c["version"];
    const int bucket = c["bucket"];
    const std::string name = c.dump();
    EXPECT_EQ(identity, c["identity"].get<std::string>()) << name;
    EXPECT_EQ(rolloutBucket(identity, version), bucket) << name;
    EXPECT_FALSE(inRollout(identity, version, bucket)) << name << ": a bucket of N is not under N";
    EXPECT_TRUE(inRollout(identity, version, bucket + 1)) << name;
    EXPECT_FALSE(inRollout(identity, version, 0)) << name << ": 0% halts";
    EXPECT_TRUE(inRollout(identity, version, 100)) << name;
  }
  // One copy's identity: the machine's and the file's absolute path.
  qmtest::TempDir t;
  qmtest::writeFile(t / "prog", "x", 0755);
  const std::string identity = installIdentity(t / "prog");
  EXPECT_EQ(identity.substr(identity.find('\n') + 1), t / "prog");
  EXPECT_EQ(identity, installIdentity(t / "prog")) << "the same at every check";
  EXPECT_NE(identity, installIdentity(t / "other")) << "copies at different paths differ";
}

// A staged rollout, for the copy the cycle runs as: out below its bucket,
// in above it, and nowhere at 0%.
TEST_F(CycleTest, AStagedRolloutReachesOnlyItsShare) {
  std::string prog = t_ / "prog-rollout";
  qmtest::writeFile(prog, "old build", 0755);
  const int bucket = rolloutBucket(installIdentity(prog), "1.2.0");
  ASSERT_GE(bucket, 0);
  struct Case {
    int percent;
    bool updates;
  } cases[] = {{0, false}, {bucket, false}, {bucket + 1, true}};
  for (const Case& c : cases) {
    Row r{.name = "rollout",
          .channel = true,
          .version = "1.2.0",
          .route = "build",
          .at_wait = {{2, AtWait::kStop}}};
    r.rollout = c.percent;
    const Events got = run(r, &prog);
    const Events want =
        c.updates ? Events{"5s check 1.0.0", "5s manifest ok", "5s begun 1.2.0",
                           "5s restart " + prog + " [-graceful]", "5s started ok"}
                  : Events{"5s check 1.0.0", "5s manifest ok", "10s check 1.0.0", "10s manifest ok"};
    EXPECT_EQ(got, want) << c.percent << "% with the copy's bucket at " << bucket;
  }
}

// Check-nows asked without pause (eight callers at every wait) begin a
// cycle, and a manifest fetch, once a second: not at every call, and not
// only once a period.
TEST_F(CycleTest, CheckNowsBeginACycleAtMostOnceASecond) {
  qmtest::writeFile(
      t_ / "www/fold.json",
      qmtest::Keys::sign(
          qmtest::payloadOf("quillmarsh", "1", "2099-01-01T00:00:00Z",
                            R"({"quillmarsh-linux": )" +
                                qmtest::entryOf("1.0.0", "build", std::string(64, 'a'), "1") + "}"),
          {keys_.priv("a")}));
  const std::string prog = t_ / "prog-fold";
  qmtest::writeFile(prog, "old build", 0755);
  qmtest::FakeClock clock([](int, Wakeup& signal, qmtest::FakeClock& c) {
    if (std::stoi(c.elapsed()) >= 10) {
      signal.requestStop();
      return;
    }
    for (int i = 0; i < 8; ++i) signal.requestCheckNow();
  });
  auto log = std::make_shared<qmtest::EventLog>([&clock] { return clock.elapsed() + " "; });
  UpdateSettings s = following("fold.json", log);
  s.channel.period = std::chrono::seconds(300);
  const size_t before = server_->requests().size();
  CycleSignal signal;
  runCycle(s, prog, resolveProgram(prog), clock, signal, [] { return 1.0; });
  Events want;
  for (int second = 0; second < 10; ++second) {
    want.push_back(std::to_string(second) + "s check 1.0.0");
    want.push_back(std::to_string(second) + "s manifest ok");
  }
  EXPECT_EQ(log->events(), want);
  EXPECT_EQ(server_->requests().size() - before, 10u) << "one manifest fetch a second";
}

// What a copy remembers across restarts, each run of the cycle standing
// for one run of the program: an older serial than one accepted before is
// refused, a build rolled back is never fetched again, and a state file
// that cannot be used is reported and changes nothing else.
// A copy ended at the moment it tells of a rollback (its program quits
// on the event, or is killed then) has the release in its state already:
// it never takes that release again.
TEST_F(CycleTest, ARollbackIsRememberedBeforeItIsReported) {
  const std::string prog = t_ / "prog-told";
  qmtest::writeFile(prog, "old build", 0755);
  const std::string state = t_ / "told-state/quillmarsh";
  const std::string release = "#!/bin/sh\nexit 3\n";  // dies before its health point
  const std::string digest = qmtest::sha256Hex(release);
  qmtest::writeFile(t_ / "www/told-dies", release);
  serveEntry("told.json", "8", "1.2.0", server_->url("/files/told-dies"), digest, release.size());
  // What the state folder holds when the rollback is told.
  struct Peek : qmtest::EventLog {
    std::string folder;
    std::string held;
    void onRollback(std::string_view version, const Error& why) override {
      for (const std::string& f : qmtest::listDir(folder))
        if (f.size() > 5 && f.substr(f.size() - 5) == ".json") held += qmtest::readFile(folder + "/" + f);
      EventLog::onRollback(version, why);
    }
  };
  auto peek = std::make_shared<Peek>();
  peek->folder = state;
  UpdateSettings s = following("told.json", peek);
  s.state_folder = state;
  qmtest::FakeClock clock([](int wait, Wakeup& signal, qmtest::FakeClock&) {
    if (wait >= 1) signal.requestStop();
  });
  CycleSignal signal;
  runCycle(s, prog, resolveProgram(prog), clock, signal, [] { return 1.0; });
  ASSERT_EQ(having(peek->events(), "rollback").size(), 1u) << ::testing::PrintToString(peek->events());
  EXPECT_NE(peek->held.find(digest), std::string::npos)
      << "the state holds no rollback of the release when it is told: " << peek->held;
}

TEST_F(CycleTest, ARestartRemembersTheSerialAndWhatWasRolledBack) {
  const std::string prog = t_ / "prog-memory";
  qmtest::writeFile(prog, "old build", 0755);
  const std::string state = t_ / "state/quillmarsh";
  const std::string release = "#!/bin/sh\nexit 3\n";  // dies before its health point
  qmtest::writeFile(t_ / "www/dies", release);
  const auto serve = [&](const char* serial, const char* version) {
    qmtest::writeFile(
        t_ / "www/memory.json",
        qmtest::Keys::sign(qmtest::payloadOf("quillmarsh", serial, "2099-01-01T00:00:00Z",
                                             R"({"quillmarsh-linux": )" +
                                                 qmtest::entryOf(version, "dies", qmtest::sha256Hex(release),
                                                                 std::to_string(release.size())) +
                                                 "}"),
                           {keys_.priv("a")}));
  };
  // One run of the program: its cycles until the `waits`-th wait.
  const auto run_once = [&](int waits, const std::string& folder) {
    qmtest::FakeClock clock([waits](int wait, Wakeup& signal, qmtest::FakeClock&) {
      if (wait >= waits) signal.requestStop();
    });
    auto log = std::make_shared<qmtest::EventLog>([&clock] { return clock.elapsed() + " "; });
    UpdateSettings s = following("memory.json", log);
    s.channel.period = std::chrono::seconds(1);
    s.state_folder = folder;
    CycleSignal signal;
    runCycle(s, prog, resolveProgram(prog), clock, signal, [] { return 1.0; });
    return log->events();
  };
  const std::string replayed = "manifest verification " + std::to_string(int(Mismatch::kReplayed));
  const std::string unhealthy = "verification " + std::to_string(int(Mismatch::kUnhealthy));

  serve("7", "1.0.0");
  EXPECT_EQ(run_once(1, state), (Events{"5s check 1.0.0", "5s manifest ok"})) << "serial 7, up to date";
  serve("6", "1.2.0");
  EXPECT_EQ(run_once(1, state), (Events{"5s check 1.0.0", "5s " + replayed})) << "after a restart, serial 6";
  EXPECT_EQ(run_once(1, ""), (Events{"5s check 1.0.0", "5s manifest ok", "5s begun 1.2.0",
                                     "5s restart " + prog + " [-graceful]", "5s started ok",
                                     "5s rollback 1.2.0 " + unhealthy, "5s health 1.2.0 rolled-back ok"}))
      << "without state, serial 6 is taken; its build is rolled back, in memory only";

  serve("8", "1.2.0");
  EXPECT_EQ(run_once(2, state),
            (Events{"5s check 1.0.0", "5s manifest ok", "5s begun 1.2.0",
                    "5s restart " + prog + " [-graceful]", "5s started ok", "5s rollback 1.2.0 " + unhealthy,
                    "5s health 1.2.0 rolled-back ok", "10s check 1.0.0", "10s manifest ok"}))
      << "serial 8: rolled back";
  EXPECT_EQ(run_once(2, state),
            (Events{"5s check 1.0.0", "5s manifest ok", "10s check 1.0.0", "10s manifest ok"}))
      << "after a restart, the build rolled back is not fetched again";
  EXPECT_EQ(qmtest::readFile(prog), "old build");
  EXPECT_EQ(qmtest::listDir(t_ / "state"), (std::vector<std::string>{"quillmarsh"}));
  for (const std::string& f : qmtest::listDir(state)) {
    if (f.size() > 5 && f.substr(f.size() - 5) == ".json") {
      EXPECT_EQ(qmtest::fileMode(state + "/" + f), 0600u) << f;
      qmtest::writeFile(state + "/" + f, "garbage", 0600);
    }
  }
  // A state file gone bad: reported once, taken as empty, and replaced
  // by what this run learns.
  const std::string malformed = "0s state verification " + std::to_string(int(Mismatch::kMalformed));
  serve("9", "1.0.0");
  EXPECT_EQ(run_once(2, state),
            (Events{malformed, "5s check 1.0.0", "5s manifest ok", "10s check 1.0.0", "10s manifest ok"}));
  serve("8", "1.2.0");
  EXPECT_EQ(run_once(1, state), (Events{"5s check 1.0.0", "5s " + replayed})) << "serial 9 was written anew";
}

// A serial is at most 2^53-1: a signed manifest of a larger one, however
// large, is refused and never remembered, so that after a restart the
// next real serial is taken. A state file that an earlier build left
// holding such a serial is said to be unusable and written anew. The state
// lies where the settings leave it by default: the system's folder.
TEST_F(CycleTest, ASerialPast2To53IsRefusedAndTheNextRealOneTakenAfterARestart) {
  const std::string prog = t_ / "prog-serials";
  qmtest::writeFile(prog, "old build", 0755);
  UpdateSettings s = following("serials.json", nullptr);
  s.channel.period = std::chrono::seconds(1);
  ASSERT_FALSE(s.state_folder.has_value()) << "the system's folder by default";
  const StateFile state(defaultStateFolder("quillmarsh"), prog);
  const auto remembered = [&state] {
    CopyMemory m;
    const Error e = state.load(&m);
    EXPECT_TRUE(e.ok()) << e.toString();
    return m.highest_serial;
  };
  struct Step {
    const char* serial;
    std::string want;  // what the check says
    std::uint64_t remembered;
  } steps[] = {
      {"7", "5s manifest ok", 7},
      {"9007199254740992", "5s " + kMalformed, 7},
      {"18446744073709551615", "5s " + kMalformed, 7},
      {"18446744073709551616", "5s " + kMalformed, 7},
      {"8", "5s manifest ok", 8},
  };
  for (const Step& step : steps) {
    serveEntry("serials.json", step.serial, "1.0.0", "build", qmtest::sha256Hex(script_), script_.size());
    EXPECT_EQ(runUntil(1, s, prog), (Events{"5s check 1.0.0", step.want})) << "serial " << step.serial;
    EXPECT_EQ(remembered(), step.remembered) << "after serial " << step.serial;
  }

  char resolved[PATH_MAX];
  ASSERT_NE(::realpath(prog.c_str(), resolved), nullptr);
  qmtest::writeFile(state.path(),
                    R"({"quillmarsh-state": 1, "program": ")" + std::string(resolved) +
                        R"(", "serial": 18446744073709551615, "expires": 4070908800, "rolled_back": []})",
                    0600);
  serveEntry("serials.json", "9", "1.0.0", "build", qmtest::sha256Hex(script_), script_.size());
  EXPECT_EQ(runUntil(1, s, prog),
            (Events{"0s state verification " + std::to_string(int(Mismatch::kMalformed)), "5s check 1.0.0",
                    "5s manifest ok"}))
      << "a state file holding 2^64-1";
  EXPECT_EQ(remembered(), 9u) << "the state file written anew";
}

// Where the system's state folder cannot be named, a copy whose settings
// leave its state to it keeps none, says so once, and goes on.
TEST_F(CycleTest, WithoutAHomeTheDefaultStateIsSaidToBeMissing) {
  const std::string prog = t_ / "prog-homeless";
  qmtest::writeFile(prog, "old build", 0755);
  serveEntry("homeless.json", "1", "1.0.0", "build", qmtest::sha256Hex(script_), script_.size());
  const std::string home = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
  ASSERT_NE(std::getenv("XDG_STATE_HOME"), nullptr) << "the test's own (support.cpp)";
  const std::string xdg = std::getenv("XDG_STATE_HOME");
  ::unsetenv("HOME");
  ::unsetenv("XDG_STATE_HOME");
  UpdateSettings s = following("homeless.json", nullptr);
  s.channel.period = std::chrono::seconds(1);
  const Events got = runUntil(2, s, prog);
  ::setenv("XDG_STATE_HOME", xdg.c_str(), 1);
  if (!home.empty()) ::setenv("HOME", home.c_str(), 1);
  EXPECT_EQ(got, (Events{"0s state refused 0", "5s check 1.0.0", "5s manifest ok", "10s check 1.0.0",
                         "10s manifest ok"}));
}

// A build rolled back is known by its digest in either case: relisted in
// upper case, by a later manifest or after a restart, it is never fetched
// again.
TEST_F(CycleTest, ABuildRolledBackIsNotFetchedAgainWhenRelistedInUpperCase) {
  const std::string prog = t_ / "prog-relisted";
  qmtest::writeFile(prog, "old build", 0755);
  const std::string release = "#!/bin/sh\nexit 3\n";  // dies before its health point
  qmtest::writeFile(t_ / "www/relisted", release);
  const std::string lower = qmtest::sha256Hex(release);
  std::string upper = lower;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); });
  const auto serve = [&](const char* serial, const std::string& sha256) {
    serveEntry("relisted.json", serial, "1.2.0", "relisted", sha256, release.size());
  };
  UpdateSettings s = following("relisted.json", nullptr);
  s.channel.period = std::chrono::seconds(1);
  serve("1", lower);
  const Events first = runUntil(3, s, prog, [&](int wait) {
    if (wait == 1) serve("2", upper);
  });
  EXPECT_EQ(having(first, " begun "), Events{"5s begun 1.2.0"}) << "relisted in upper case at 10 s";
  EXPECT_EQ(having(first, " rollback ").size(), 1u) << "rolled back at 5 s";
  EXPECT_EQ(having(first, " manifest ok").size(), 3u) << "serial 2 in force from 10 s on";
  serve("3", upper);
  const Events second = runUntil(2, s, prog);
  EXPECT_EQ(having(second, " begun "), Events{}) << "after a restart";
  EXPECT_EQ(having(second, " manifest ok").size(), 2u) << "after a restart, serial 3 in force";
  EXPECT_EQ(requestsFor("/files/relisted"), 1u) << "the build fetched once, in lower case";
  EXPECT_EQ(qmtest::readFile(prog), "old build") << "the program's file is its own";
}

// A host that cuts every answer after 1000 bytes moves the download forward
// at each attempt. Where that is less than 1% of the build, each attempt
// makes one request, three such attempts in a row are taken up at the next
// cycle and every later one backs off, as one that got nowhere does. Where
// it is more, each answer is taken up at once, 8 times in a row, and the
// attempt that then fails is taken up by the next cycle without a backoff,
// until the build is whole.
TEST_F(CycleTest, AHostThatCutsEveryAnswerAfterAFewBytesIsBackedOffFrom) {
  struct Case {
    const char* name;
    size_t size;
    Events begun;     // when attempts begin in the first 30 s
    size_t requests;  // of the build in those 30 s
    bool arrives;
  } cases[] = {
      {"1 MiB: 0.1% an answer", size_t{1} << 20, {"1s", "2s", "3s", "4s", "9s", "19s"}, 6, false},
      // 9 answers an attempt, the sixth attempt's fifth the last.
      {"50,000 bytes: 2% an answer", 50000, {"1s", "2s", "3s", "4s", "5s", "6s"}, 50, true},
  };
  for (Case& c : cases) {
    const std::string name = "cut-" + std::to_string(c.size);
    const std::string build = qmtest::pseudoRandom(c.size, 7);
    qmtest::writeFile(t_ / ("www/" + name), build);
    const std::string prog = t_ / ("prog-" + name);
    qmtest::writeFile(prog, "old build", 0755);
    serveEntry(name + ".json", "1", "1.2.0", server_->url("/cut-file/every-1000/" + name),
               qmtest::sha256Hex(build), build.size());
    UpdateSettings s = following(name + ".json", nullptr);
    s.period = std::chrono::seconds(1);
    s.channel.period = std::chrono::seconds(1);
    s.probation = std::chrono::seconds(0);
    const Events got = runUntil(30, s, prog);
    Events want;
    for (std::string& at : c.begun) want.push_back(at + " begun 1.2.0");
    EXPECT_EQ(having(got, " begun "), want) << c.name;
    EXPECT_EQ(requestsFor("/cut-file/every-1000/" + name), c.requests) << c.name;
    const Events resumed = having(got, " resumed ");
    ASSERT_EQ(resumed.size() + 1, c.requests) << c.name;
    EXPECT_EQ(resumed.back(), want.back().substr(0, want.back().find(' ')) + " resumed 1.2.0 from " +
                                  std::to_string(1000 * resumed.size()))
        << c.name << ": each answer moved it 1000 bytes";
    EXPECT_EQ(qmtest::readFile(prog) == build, c.arrives) << c.name;
    if (!c.arrives) {
      EXPECT_EQ(qmtest::readFile(prog), "old build") << c.name;
    }
  }
}

// A signed way back: a copy on a listed version takes the older build, on
// probation like any release; a copy on any other version keeps
// newer-only.
TEST_F(CycleTest, AWayBackIsTakenOnlyFromTheVersionsItLists) {
  const std::string rollback = "manifest verification " + std::to_string(int(Mismatch::kRollback));
  struct Case {
    const char* running;
    const char* downgrade;  // the entry's "downgrade", as JSON
    Events want;            // "@" stands for the program's path
  } cases[] = {
      {"1.3.0",
       R"({"from": ["1.3.0"]})",
       {"5s check 1.3.0", "5s manifest ok", "5s downgrade 1.3.0 1.2.0", "5s begun 1.2.0",
        "5s restart @ [-graceful]", "5s started ok"}},
      {"1.3.0+build.5",
       R"({"from": ["1.2.9", "1.3.0"]})",
       {"5s check 1.3.0+build.5", "5s manifest ok", "5s downgrade 1.3.0+build.5 1.2.0", "5s begun 1.2.0",
        "5s restart @ [-graceful]", "5s started ok"}},
      {"1.2.5", R"({"from": ["1.3.0"]})", {"5s check 1.2.5", "5s " + rollback}},
      {"1.4.0-beta.1", R"({"from": ["1.3.0"]})", {"5s check 1.4.0-beta.1", "5s " + rollback}},
      {"1.3.0", R"({"from": []})", {"5s check 1.3.0", "5s " + rollback}},
      {"1.2.0", R"({"from": ["1.3.0"]})", {"5s check 1.2.0", "5s manifest ok"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = "way-back-" + std::to_string(++n);
    std::string entry = qmtest::entryOf("1.2.0", server_->url("/build"), qmtest::sha256Hex(script_),
                                        std::to_string(script_.size()));
    entry.insert(entry.size() - 1, std::string(R"(, "downgrade": )") + c.downgrade);
    qmtest::writeFile(t_ / ("www/" + name + ".json"),
                      qmtest::Keys::sign(qmtest::payloadOf("quillmarsh", "1", "2099-01-01T00:00:00Z",
                                                           R"({"quillmarsh-linux": )" + entry + "}"),
                                         {keys_.priv("a")}));
    const std::string prog = t_ / ("prog-" + name);
    qmtest::writeFile(prog, "old build", 0755);
    qmtest::FakeClock clock([](int wait, Wakeup& signal, qmtest::FakeClock&) {
      if (wait >= 1) signal.requestStop();
    });
    auto log = std::make_shared<qmtest::EventLog>([&clock] { return clock.elapsed() + " "; });
    UpdateSettings s = following(name + ".json", log);
    s.running_version = c.running;
    s.probation = std::chrono::seconds(0);
    CycleSignal signal;
    runCycle(s, prog, resolveProgram(prog), clock, signal, [] { return 1.0; });
    Events want;
    for (std::string e : c.want) {
      if (size_t at = e.find('@'); at != std::string::npos) e.replace(at, 1, prog);
      want.push_back(e);
    }
    EXPECT_EQ(log->events(), want) << c.running << " meeting " << c.downgrade;
  }
}

// The events of the program's say, beside the usual ones: "offer V
// SHA-prefix", "progress V B/T", "patched V N".
class OfferLog : public qmtest::EventLog {
 public:
  using qmtest::EventLog::EventLog;
  void onUpdateAvailable(const Release& r) override {
    add("offer " + r.version + " " + r.sha256.substr(0, 8) + (r.url.find("http://") == 0 ? " resolved" : ""));
  }
  void onProgress(std::string_view v, std::uint64_t bytes, std::uint64_t total) override {
    add("progress " + std::string(v) + " " + std::to_string(bytes) + "/" + std::to_string(total));
  }
  void onPatchApplied(std::string_view v, std::uint64_t n) override {
    add("patched " + std::string(v) + " " + std::to_string(n));
  }
  void add(const std::string& line) { qmtest::EventLog::onCheck("\x01" + line); }
};

// Install::kWhenAsked: an offer, once a build, and nothing fetched until
// the program asks; install() refused with nothing on offer or twice; a
// skipped build not offered again, another build of it offered; the
// install's progress reaching its total, then the restart.
TEST_F(CycleTest, WhenAskedAReleaseIsOfferedAndFetchedOnlyOnInstall) {
  const std::string prog = t_ / "prog-asked";
  qmtest::writeFile(prog, "old build", 0755);
  const std::string other = script_ + "# another build of 1.2.0\n";
  qmtest::writeFile(t_ / "www/other-build", other);
  const auto serve = [&](const std::string& serial, const std::string& bytes, const std::string& route) {
    qmtest::writeFile(
        t_ / "www/asked.json",
        qmtest::Keys::sign(qmtest::payloadOf("quillmarsh", serial, "2099-01-01T00:00:00Z",
                                             R"({"quillmarsh-linux": )" +
                                                 qmtest::entryOf("1.2.0", route, qmtest::sha256Hex(bytes),
                                                                 std::to_string(bytes.size())) +
                                                 "}"),
                           {keys_.priv("a")}));
  };
  serve("1", script_, server_->url("/build"));
  std::vector<std::string> answers;  // what install() said, as "ok" or "KIND CODE"
  UpdaterState offered_then;         // what the program could read once the offer was out
  CycleSignal signal;
  const auto ask = [&] {
    const Error e = signal.offers().install();
    answers.push_back(qmtest::EventLog::describe(e));
    if (e.ok()) signal.requestCheckNow();
  };
  qmtest::FakeClock clock([&](int wait, Wakeup&, qmtest::FakeClock&) {
    switch (wait) {
      case 0:
        ask();  // nothing on offer yet
        break;
      case 2:
        offered_then = signal.offers().snapshot("1.0.0");
        break;
      case 3:
        signal.offers().skip("1.2.0");
        break;
      case 5:
        serve("2", other, server_->url("/files/other-build"));  // another build of 1.2.0
        break;
      case 7:
        ask();
        ask();  // under way already
        break;
      case 9:
        signal.requestStop();
        break;
      default:
        break;
    }
  });
  auto log = std::make_shared<OfferLog>([&clock] { return clock.elapsed() + " "; });
  UpdateSettings s = following("asked.json", log);
  s.channel.period = std::chrono::seconds(1);
  s.probation = std::chrono::seconds(0);
  s.install = Install::kWhenAsked;
  runCycle(s, prog, resolveProgram(prog), clock, signal, [] { return 1.0; });
  const std::string first = qmtest::sha256Hex(script_).substr(0, 8);
  const std::string second = qmtest::sha256Hex(other).substr(0, 8);
  const std::string refused = "refused 0";
  std::vector<std::string> got;
  for (std::string e : log->events()) {
    if (size_t at = e.find("check \x01"); at != std::string::npos) e.erase(at, 7);
    got.push_back(e);
  }
  const std::vector<std::string> want = {
      "5s check 1.0.0", "5s manifest ok", "5s offer 1.2.0 " + first + " resolved",  // once for this build
      "10s check 1.0.0", "10s manifest ok", "15s check 1.0.0", "15s manifest ok",
      // skipped at the fourth wait: not offered; then another build of it is
      "20s check 1.0.0", "20s manifest ok", "25s check 1.0.0", "25s manifest ok", "30s check 1.0.0",
      "30s manifest ok", "30s offer 1.2.0 " + second + " resolved", "35s check 1.0.0", "35s manifest ok",
      // asked at the eighth wait: its check-now begins the cycle at once
      "35s check 1.0.0", "35s manifest ok", "35s begun 1.2.0",
      "35s progress 1.2.0 " + std::to_string(other.size()) + "/" + std::to_string(other.size()),
      "35s restart " + prog + " [-graceful]", "35s started ok"};
  EXPECT_EQ(got, want);
  EXPECT_EQ(answers, (std::vector<std::string>{refused, "ok", refused}))
      << "nothing on offer; asked; under way";
  EXPECT_EQ(offered_then.running_version, "1.0.0");
  EXPECT_EQ(offered_then.current.version, "1.2.0");
  EXPECT_EQ(offered_then.current.url, server_->url("/build"));
  EXPECT_EQ(offered_then.rollout_percent, 100);
  EXPECT_TRUE(offered_then.in_rollout);
  EXPECT_EQ(offered_then.offered.sha256, qmtest::sha256Hex(script_));
  EXPECT_TRUE(offered_then.installing.version.empty());
  EXPECT_TRUE(offered_then.last_error.ok()) << offered_then.last_error.toString();
  const UpdaterState after = signal.offers().snapshot("1.0.0");
  EXPECT_TRUE(after.installing.version.empty() && after.last_error.ok()) << "the install ended well";
  EXPECT_EQ(qmtest::readFile(prog), other);
  size_t builds_fetched = 0;
  for (const std::string& r : server_->requests())
    builds_fetched += r.find("\"/build\"") != std::string::npos || r.find("other-build") != std::string::npos;
  EXPECT_EQ(builds_fetched, 1u) << "nothing fetched but the build asked for";
}

// A copy whose file is a package's (here, by its path, Homebrew's) fetches
// nothing, in either loop, and says so once; a file that changes is asked
// about again.
TEST_F(CycleTest, ACopyThatMayNotReplaceItsFileFetchesNothing) {
  qmtest::writeFile(t_ / "www/blocked.json",
                    manifest(Row{.name = "blocked", .channel = true, .version = "1.2.0", .route = "build"}));
  for (const bool channel : {false, true}) {
    const std::string cellar = t_ / (channel ? "channel" : "pinned");
    const std::string folder = cellar + "/Cellar/quillmarsh/1.0/bin";
    for (const std::string& d : {cellar, cellar + "/Cellar", cellar + "/Cellar/quillmarsh",
                                 cellar + "/Cellar/quillmarsh/1.0", folder})
      ::mkdir(d.c_str(), 0755);
    const std::string prog = folder + "/quillmarsh";
    qmtest::writeFile(prog, "old build", 0755);
    char resolved[PATH_MAX];
    ASSERT_NE(::realpath(prog.c_str(), resolved), nullptr);
    CycleSignal signal;
    UpdaterState during;
    qmtest::FakeClock clock([&](int wait, Wakeup&, qmtest::FakeClock&) {
      if (wait == 2) {
        during = signal.offers().snapshot("1.0.0");
        // The same file written anew: asked again, and the same answer
        // is not heard again.
        qmtest::writeFile(prog + ".new", "old build", 0755);
        EXPECT_EQ(::rename((prog + ".new").c_str(), prog.c_str()), 0);
      }
      if (wait == 4) signal.requestStop();
    });
    auto log = std::make_shared<qmtest::EventLog>([&clock] { return clock.elapsed() + " "; });
    UpdateSettings s;
    if (channel) {
      s = following("blocked.json", log);
      s.channel.period = std::chrono::seconds(1);
    } else {
      s.running_version = "1.0.0";
      s.observer = log;
      s.target = {"2.0", server_->url("/build"), qmtest::sha256Hex(script_), script_.size()};
    }
    runCycle(s, prog, resolveProgram(prog), clock, signal, [] { return 1.0; });
    const std::string version = channel ? "1.2.0" : "2.0";
    const std::string blocked = "5s blocked " + version + " package managed " +
                                std::to_string(int(PackageManager::kHomebrew)) + " quillmarsh";
    Events want;
    for (int at = 5; at <= 20; at += 5) {
      want.push_back(std::to_string(at) + "s check 1.0.0");
      if (channel) want.push_back(std::to_string(at) + "s manifest ok");
      if (at == 5) want.push_back(blocked);
    }
    EXPECT_EQ(log->events(), want) << (channel ? "channel" : "pinned");
    EXPECT_EQ(during.blocked.kind(), ErrorKind::kPackageManaged) << during.blocked.toString();
    EXPECT_EQ(during.blocked.what(), resolved);
    EXPECT_TRUE(during.installing.version.empty());
    EXPECT_EQ(qmtest::readFile(prog), "old build");
    for (const std::string& r : server_->requests())
      EXPECT_EQ(r.find("\"/build\""), std::string::npos) << "no build fetched: " << r;
  }
}

// The real clock: stop ends a cycle that waits an hour, and checkNow
// begins one at once, without waiting for either.
TEST(UpdaterTest, StopAndCheckNowEndARealWait) {
  qmtest::TempDir t;
  qmtest::writeFile(t / "prog", "old build", 0755);
  auto log = std::make_shared<qmtest::EventLog>();
  UpdateSettings s;
  s.running_version = "1.0";
  s.target = {"1.0", "", "", 0};
  s.period = std::chrono::hours(1);
  s.observer = log;
  Updater updater(s, t / "prog");
  EXPECT_EQ(updater.state().running_version, "1.0") << "known before start";
  EXPECT_TRUE(updater.state().current.version.empty());
  EXPECT_EQ(updater.install().kind(), ErrorKind::kRefused) << "the settings install at once";
  ASSERT_TRUE(updater.start().ok());
  EXPECT_TRUE(updater.start().ok()) << "a second start does nothing";
  updater.checkNow();
  for (int i = 0; i < 3000 && log->events().empty(); ++i) ::usleep(1000);
  EXPECT_EQ(log->events(), Events{"check 1.0"});
  for (int i = 0; i < 3000 && updater.state().current.version.empty(); ++i) ::usleep(1000);
  EXPECT_EQ(updater.state().current.version, "1.0") << "the pinned target, from its first cycle";
  updater.stop();
  updater.stop();
  EXPECT_EQ(log->events(), Events{"check 1.0"});
}

TEST(UpdaterTest, RefusesSettingsItCannotUse) {
  qmtest::TempDir t;
  qmtest::Keys keys(t);
  const std::string pub = keys.make("a");
  struct Case {
    const char* name;
    std::function<void(UpdateSettings&)> change;  // on a channel's sound settings
    const char* named;                            // what the refusal names; null: accepted
  };
  const std::string hex(64, 'a');
  const auto pinned = [&](UpdateSettings& s, Release target) {
    s.channel = {};
    s.running_version = "1.0";
    s.target = std::move(target);
  };
  const Case cases[] = {
      {"a sound channel", [](UpdateSettings&) {}, nullptr},
      {"no probation", [](UpdateSettings& s) { s.probation = std::chrono::seconds(0); }, nullptr},
      {"a sound pinned target",
       [&](UpdateSettings& s) {
         pinned(s, {"2.0", "http://127.0.0.1:1/x", hex, 1});
       },
       nullptr},
      {"up to date, nothing more",
       [&](UpdateSettings& s) {
         pinned(s, {"1.0", "", "", 0});
       },
       nullptr},
      {"neither", [](UpdateSettings& s) { s.channel = {}; }, "neither a target nor a channel"},
      {"an install window across midnight",
       [](UpdateSettings& s) {
         s.install_window = {std::chrono::hours(22), std::chrono::hours(2)};
       },
       nullptr},
      {"an install window past the day's last minute",
       [](UpdateSettings& s) {
         s.install_window = {std::chrono::hours(22), std::chrono::hours(24)};
       },
       "install_window"},
      {"a cap below the stall rate", [](UpdateSettings& s) { s.max_bytes_per_second = 1000; },
       "max_bytes_per_second"},
      {"a cap", [](UpdateSettings& s) { s.max_bytes_per_second = 1 << 20; }, nullptr},
      {"a negative standard input", [](UpdateSettings& s) { s.release_stdin = -1; }, "release_stdin"},
      {"a folder held once downloaded",
       [](UpdateSettings& s) {
         s.tree_root = "..";
         s.install = Install::kWhenDownloaded;
       },
       "tree_root"},
      {"a folder with an install window",
       [](UpdateSettings& s) {
         s.tree_root = "..";
         s.install_window = {std::chrono::hours(2), std::chrono::hours(4)};
       },
       "tree_root"},
      {"both",
       [&](UpdateSettings& s) {
         s.target = {"2.0.0", "http://127.0.0.1:1/x", hex, 1};
       },
       "both a target and a channel"},
      {"a period of 0", [](UpdateSettings& s) { s.period = std::chrono::seconds(0); }, "period"},
      {"a stall time of 0", [](UpdateSettings& s) { s.limits.stall_time = std::chrono::seconds(0); },
       "stall_time"},
      {"a channel without keys", [](UpdateSettings& s) { s.channel.keys_pem.clear(); }, "without keys"},
      {"a key that is garbage", [](UpdateSettings& s) { s.channel.keys_pem = {"garbage"}; }, "keys_pem"},
      {"a channel url that is not one", [](UpdateSettings& s) { s.channel.url = "not a url"; },
       "channel.url"},
      {"a channel url without a host", [](UpdateSettings& s) { s.channel.url = "http:///c.json"; },
       "channel.url"},
      {"a channel of two addresses",
       [](UpdateSettings& s) { s.channel.url = "http://127.0.0.1:1/c.json; https://mirror.example/c.json"; },
       nullptr},
      {"a channel address after the first that is not one",
       [](UpdateSettings& s) { s.channel.url = "http://127.0.0.1:1/c.json;ftp://mirror.example/c.json"; },
       "channel.url"},
      {"a channel of separators only", [](UpdateSettings& s) { s.channel.url = ";"; }, "channel.url"},
      {"a version that is not SemVer", [](UpdateSettings& s) { s.running_version = "1.0"; },
       "running_version"},
      {"an empty program name", [](UpdateSettings& s) { s.channel.program.clear(); }, "channel.program"},
      {"a channel period of 0", [](UpdateSettings& s) { s.channel.period = std::chrono::seconds(0); },
       "channel.period"},
      {"a threshold of 0", [](UpdateSettings& s) { s.channel.threshold = 0; }, "channel.threshold"},
      {"a threshold over the keys", [](UpdateSettings& s) { s.channel.threshold = 2; }, "channel.threshold"},
      {"a threshold of 2 for one key pinned twice",
       [](UpdateSettings& s) {
         s.channel.keys_pem.push_back(s.channel.keys_pem.front());
         s.channel.threshold = 2;
       },
       "channel.threshold"},
      {"a log, one witness of one needed",
       [](UpdateSettings& s) {
         s.channel.log = true;
         s.channel.log_witnesses_pem = s.channel.keys_pem;
         s.channel.log_witness_threshold = 1;
       },
       nullptr},
      {"witnesses without the log",
       [](UpdateSettings& s) { s.channel.log_witnesses_pem = s.channel.keys_pem; },
       "channel.log_witnesses_pem"},
      {"a witness that is garbage",
       [](UpdateSettings& s) {
         s.channel.log = true;
         s.channel.log_witnesses_pem = {"garbage"};
       },
       "channel.log_witnesses_pem"},
      {"a witness threshold over the witnesses, one pinned twice",
       [](UpdateSettings& s) {
         s.channel.log = true;
         s.channel.log_witnesses_pem = {s.channel.keys_pem.front(), s.channel.keys_pem.front()};
         s.channel.log_witness_threshold = 2;
       },
       "channel.log_witness_threshold"},
      {"a bearer token",
       [](UpdateSettings& s) {
         s.headers = {{"Authorization", "Bearer abc"}};
       },
       nullptr},
      {"a header value with CR LF",
       [](UpdateSettings& s) {
         s.headers = {{"X-A", "a\r\nHost: elsewhere"}};
       },
       "headers"},
      {"a header value with a bare LF",
       [](UpdateSettings& s) {
         s.headers = {{"Authorization", "Bearer a\nb"}};
       },
       "headers"},
      {"a header name with a space",
       [](UpdateSettings& s) {
         s.headers = {{"X A", "v"}};
       },
       "headers"},
      {"a header of a pinned target with CR",
       [&](UpdateSettings& s) {
         pinned(s, {"2.0", "http://127.0.0.1:1/x", hex, 1});
         s.headers = {{"X-A", "a\rb"}};
       },
       "headers"},
      {"a state folder", [](UpdateSettings& s) { s.state_folder = "/var/lib/app"; }, nullptr},
      {"a relative state folder", [](UpdateSettings& s) { s.state_folder = "state"; }, "state_folder"},
      {"a negative probation", [](UpdateSettings& s) { s.probation = std::chrono::seconds(-1); },
       "probation"},
      {"a probation under 10 s", [](UpdateSettings& s) { s.probation = std::chrono::seconds(9); },
       "probation"},
      {"a newer target without its digest",
       [&](UpdateSettings& s) {
         pinned(s, {"2.0", "http://127.0.0.1:1/x", "", 1});
       },
       "target.sha256"},
      {"a newer target without its url",
       [&](UpdateSettings& s) {
         pinned(s, {"2.0", "", hex, 1});
       },
       "target.url"},
      {"a newer target of size 0",
       [&](UpdateSettings& s) {
         pinned(s, {"2.0", "http://127.0.0.1:1/x", hex, 0});
       },
       "target.size"},
      {"a target sha256 of zz",
       [&](UpdateSettings& s) {
         pinned(s, {"2.0", "http://127.0.0.1:1/x", "zz", 1});
       },
       "target.sha256"},
      {"a target over https",
       [&](UpdateSettings& s) {
         pinned(s, {"2.0", "https://127.0.0.1:1/x", hex, 1});
       },
       "target.url"},
      {"a target version with a slash",
       [&](UpdateSettings& s) {
         pinned(s, {"2/0", "http://127.0.0.1:1/x", hex, 1});
       },
       "target.version"},
  };
  for (const Case& c : cases) {
    UpdateSettings s;
    s.running_version = "1.0.0";
    s.period = std::chrono::hours(1);  // nothing happens while the case runs
    s.channel.url = "http://127.0.0.1:1/c.json";
    s.channel.keys_pem = {pub};
    s.channel.program = "quillmarsh";
    s.channel.build_name = "quillmarsh-linux";
    c.change(s);
    Updater updater(s, "/nonexistent/prog");
    const Error err = updater.start();
    if (c.named == nullptr) {
      EXPECT_TRUE(err.ok()) << c.name << ": " << err.toString();
    } else {
      EXPECT_EQ(err.kind(), ErrorKind::kRefused) << c.name << ": " << err.toString();
      EXPECT_NE(err.toString().find(c.named), std::string::npos) << c.name << ": " << err.toString();
      // The blocking form meets the same check, and returns at once.
      const Error blocking = updateTest(s, "/nonexistent/prog");
      EXPECT_EQ(blocking.toString(), err.toString()) << c.name << ": updateTest";
    }
  }
}

}  // namespace
}  // namespace quillmarsh
