#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "program/console_observer.hpp"
#include "quillmarsh/updater.hpp"
#include "support.hpp"

namespace quillmarsh {
namespace {

TEST(CheckTest, VersionsCompareByteForByte) {
  struct Case {
    const char* running;
    const char* target;
    bool differ;
  } cases[] = {
      {"0.0.0-alpha.2", "0.0.0-alpha.2", false}, {"0.0.0-alpha.1", "0.0.0-alpha.2", true},
      {"0.0.0-ALPHA.2", "0.0.0-alpha.2", true},  {"0.0.0-alpha.2 ", "0.0.0-alpha.2", true},
      {"0.0.0-alpha.2", "0.0.0-alpha.20", true}, {"1.10.0", "1.9.0", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(versionsDiffer(c.running, c.target), c.differ)
        << "'" << c.running << "' vs '" << c.target << "'";
  }
}

TEST(CheckTest, FindsProgramAsExecvpWould) {
  qmtest::TempDir t;
  ::mkdir((t / "a").c_str(), 0755);
  ::mkdir((t / "b").c_str(), 0755);
  ::mkdir((t / "c").c_str(), 0755);
  ::mkdir((t / "c/prog").c_str(), 0755);                    // a directory is not a program
  qmtest::writeFile(t / "a/prog", "not executable", 0644);  // skipped, as execvp would
  qmtest::writeFile(t / "b/prog", "#!/bin/sh\n", 0755);
  qmtest::writeFile(t / "b/other", "#!/bin/sh\n", 0755);

  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir((t / "b").c_str()), 0);
  struct Case {
    std::string name;
    std::string path;
    std::string want;  // empty: not found
  } cases[] = {
      {"prog", t / "c:" + t / "a:" + t / "b", t / "b/prog"},
      {"prog", t / "a", ""},
      {"prog", "", "./prog"},                   // an empty entry is the working directory
      {"prog", t / "a::" + t / "c", "./prog"},  // so is one in the middle
      {"missing", t / "b", ""},
      {"./prog", t / "a", "./prog"},  // a slash means no lookup
      {"a/prog", "", "a/prog"},       // even when the file is not executable
      {"", t / "b", ""},
  };
  for (const auto& c : cases) {
    std::string got;
    Error err = findProgram(c.name, c.path.c_str(), &got);
    if (c.want.empty()) {
      EXPECT_FALSE(err.ok()) << c.name << " on '" << c.path << "' found " << got;
      EXPECT_EQ(err.code(), ENOENT) << c.name << " on '" << c.path << "'";
    } else {
      EXPECT_TRUE(err.ok()) << c.name << " on '" << c.path << "': " << err.toString();
      EXPECT_EQ(got, c.want) << c.name << " on '" << c.path << "'";
    }
  }
  ASSERT_EQ(::chdir(cwd), 0);
}

// Throws from every event: the cycle must not notice.
class ThrowingObserver : public UpdateObserver {
 public:
  void onCheck(std::string_view) override { throw std::runtime_error("check"); }
  void onUpdateBegun(std::string_view) override { throw std::runtime_error("begun"); }
  void onAttemptFailed(const Error&) override { throw std::runtime_error("failed"); }
  void onRestart(std::string_view, const std::vector<std::string>&) override { throw 1; }
  void onStarted(const Error&) override { throw std::runtime_error("started"); }
};

// A real cycle: the first attempt gets a short body, the second the build,
// a script that marks that it ran; the cycle then restarts into it and
// returns. What reaches standard output is the observer's doing alone.
TEST(CheckTest, TheCycleReportsEveryEventToTheObserverAndPrintsNothingItself) {
  qmtest::TempDir t;
  const std::string script = "#!/bin/sh\n: > \"$0.ran\"\n";
  qmtest::writeFile(t / "payload", script);
  qmtest::FixtureServer server(t / "payload");
  ASSERT_TRUE(server.started());
  auto log = std::make_shared<qmtest::EventLog>();
  struct Case {
    const char* name;
    std::shared_ptr<UpdateObserver> observer;
    std::string out;  // on standard output; "@" stands for argument zero
  } cases[] = {
      {"none", nullptr, ""},
      {"log", log, ""},
      {"console", std::make_shared<ConsoleObserver>(),
       "[test] 1.0\n[update!!!]\n[test] 1.0\n[update!!!]\n[restart]  @ [-graceful]\n"},
      {"throwing", std::make_shared<ThrowingObserver>(), ""},
  };
  for (const Case& c : cases) {
    const std::string prog = t / (std::string("prog-") + c.name);
    qmtest::writeFile(prog, "old build", 0755);
    UpdateSettings s;
    s.running_version = "1.0";
    s.target = {"2.0", server.url(std::string("/fail-first/1/") + c.name), qmtest::sha256Hex(script),
                script.size()};
    s.period = std::chrono::milliseconds(20);
    s.observer = c.observer;
    qmtest::StdoutCapture capture;
    EXPECT_TRUE(updateTest(s, prog).ok()) << c.name;
    // The script runs on its own; its mark shows that it was started.
    for (int i = 0; i < 500 && ::access((prog + ".ran").c_str(), F_OK) != 0; ++i) ::usleep(10000);
    std::string want = c.out;
    if (size_t at = want.find('@'); at != std::string::npos) want.replace(at, 1, prog);
    EXPECT_EQ(capture.finish(), want) << c.name;
    EXPECT_EQ(qmtest::readFile(prog), script) << c.name;
    EXPECT_EQ(::access((prog + ".ran").c_str(), F_OK), 0) << c.name << ": the new build was not started";
  }
  const std::string short_body = "failed verification " + std::to_string(int(Mismatch::kShort));
  EXPECT_EQ(log->events(),
            (std::vector<std::string>{"check 1.0", "begun 2.0", short_body, "check 1.0", "begun 2.0",
                                      "restart " + (t / "prog-log") + " [-graceful]", "started ok"}));
}

TEST(CheckTest, AProgramNotOnTheSearchPathIsAFailedAttempt) {
  qmtest::TempDir t;
  qmtest::writeFile(t / "payload", "x");
  qmtest::FixtureServer server(t / "payload");
  ASSERT_TRUE(server.started());
  auto log = std::make_shared<qmtest::EventLog>();
  UpdateSettings s;
  s.running_version = "1.0";
  s.target = {"2.0", server.url("/build"), qmtest::sha256Hex("x"), 1};
  s.period = std::chrono::milliseconds(50);
  s.observer = log;
  // Nothing of that name on the search path: the cycle never ends by
  // itself; the updater's owner ends it.
  Updater updater(s, std::string("quillmarsh-not-on-any-path-") + std::to_string(::getpid()));
  ASSERT_TRUE(updater.start().ok());
  std::vector<std::string> events;
  for (int i = 0; i < 500 && events.size() < 3; ++i) {
    ::usleep(10000);
    events = log->events();
  }
  updater.stop();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 3),
            (std::vector<std::string>{"check 1.0", "begun 2.0", "failed system " + std::to_string(ENOENT)}));
  EXPECT_TRUE(server.requests().empty()) << "a request was sent for a program that is not there";
}

}  // namespace
}  // namespace quillmarsh
