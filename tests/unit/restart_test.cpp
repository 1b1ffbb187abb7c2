#include "updater/install/restart.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/platform.hpp"
#include "faulty_env.hpp"
#include "program/console_observer.hpp"
#include "quillmarsh/updater.hpp"
#include "support.hpp"

namespace quillmarsh {
namespace {

// Waits for the probe's report; the probe writes it in one rename.
std::string waitForReport(const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (::access(path.c_str(), F_OK) == 0) return qmtest::readFile(path);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return "no report";
}

TEST(RestartTest, StartsTheProgramWithTheFlagAndOnlyTheStandardStreams) {
  qmtest::TempDir t;
  const std::string report = t / "report";
  ::setenv("QUILLMARSH_PROBE_REPORT", report.c_str(), 1);
  ::setenv("QUILLMARSH_PROBE_TOKEN", "inherited", 1);
  // A descriptor of the parent's that is not close-on-exec: the child must
  // not get it all the same.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  // One the program opened itself: close-on-exec, as all of its own are.
  int own = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(own, 3);
  std::string fds = "0,1,2,";
#if QUILLMARSH_TEST_PORTABLE
  // Close-on-exec alone: what this process holds without the flag (the
  // leaky one, and whatever the test runner passed down) goes to the child.
  for (int fd = 3; fd < 1024; ++fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags != -1 && (flags & FD_CLOEXEC) == 0) fds += std::to_string(fd) + ",";
  }
  EXPECT_NE(fds.find("," + std::to_string(leaky) + ","), std::string::npos) << fds;
#endif

  struct Case {
    std::string argument_zero;
  } cases[] = {{"./some name"}, {"quillmarsh"}, {QUILLMARSH_PROBE}};
  for (const Case& c : cases) {
    ::unlink(report.c_str());
    qmtest::StdoutCapture capture;
    ConsoleObserver console;
    Error err = restart(c.argument_zero, QUILLMARSH_PROBE, &console);
    ASSERT_TRUE(err.ok()) << c.argument_zero << ": " << err.toString();
    const std::string got = waitForReport(report);
    const std::string out = capture.finish();

    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    const std::string want = "arg=" + c.argument_zero + "\narg=-graceful\nstdin=null\nfds=" + fds +
                             "\ncwd=" + cwd + "\npgrp=" + std::to_string(::getpgrp()) +
                             "\nsid=" + std::to_string(::getsid(0)) + "\ntoken=inherited\n";
    EXPECT_EQ(got, want) << c.argument_zero;
    EXPECT_EQ(out, "[restart]  " + c.argument_zero + " [-graceful]\nprobe on stdout\n") << c.argument_zero;
  }
  ::close(own);
  ::close(leaky);
}

// UpdateSettings::release_stdin: a release started while a descriptor is
// in force reads its standard input from it (here a real pipe, the answer
// written after the start); without one, from the null device.
TEST(RestartTest, AReleaseReadsTheStandardInputItIsHanded) {
  qmtest::TempDir t;
  const std::string script = t / "release";
  qmtest::writeFile(
      script, "#!/bin/sh\nread answer\necho \"got $answer\" > \"$0.tmp\"\nmv \"$0.tmp\" \"$0.answer\"\n",
      0755);
  // Each way a release is started: the restart's, and on probation's (tied
  // to this thread where the system can, with a health descriptor).
  for (const bool watched : {false, true}) {
    for (const bool handed : {true, false}) {
      ::unlink((script + ".answer").c_str());
      int pipe_fds[2];
      ASSERT_EQ(::pipe(pipe_fds), 0);
      int health[2];
      ASSERT_EQ(::pipe(health), 0);
      pid_t child = -1;
      {
        const platform::ReleaseStdinScope scope(handed ? pipe_fds[0] : -1);
        const Error e = watched ? restartWatched(script, script, nullptr, health[1], &child)
                                : restart(script, script, nullptr);
        ASSERT_TRUE(e.ok()) << e.toString();
      }
      ::close(health[0]);
      ::close(health[1]);
      if (handed) {
        ASSERT_EQ(::write(pipe_fds[1], "y\n", 2), 2);
      }
      ::close(pipe_fds[0]);
      ::close(pipe_fds[1]);
      EXPECT_EQ(waitForReport(script + ".answer"), handed ? "got y\n" : "got \n")
          << (watched ? "on probation, " : "restarted, ") << (handed ? "handed a pipe" : "the null device");
      if (child > 0) ::waitpid(child, nullptr, 0);
    }
  }
  EXPECT_EQ(platform::releaseStdin(), -1) << "the scope ended with its object";
}

// A start on probation, from a thread that ends at once, as a cycle's may:
// the release gets its standard streams and the health descriptor alone,
// in a group of its own, and outlives that thread (where the system ties
// it to its parent, the tie follows a thread that lasts as long as it).
TEST(RestartTest, AWatchedStartHasAGroupOfItsOwnAndOutlivesTheThreadThatAsked) {
  qmtest::TempDir t;
  const std::string report = t / "report";
  ::setenv("QUILLMARSH_PROBE_REPORT", report.c_str(), 1);
  ::setenv("QUILLMARSH_PROBE_TOKEN", "watched", 1);
  const std::string sleeper = t / "sleeper";
  qmtest::writeFile(sleeper, "#!/bin/sh\nexec sleep 600\n", 0755);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  for (const std::string& program : {std::string(QUILLMARSH_PROBE), sleeper}) {
    ::unlink(report.c_str());
    pid_t pid = -1;
    Error err;
    qmtest::StdoutCapture capture;
    std::thread([&] { err = restartWatched("./prog", program, nullptr, pair[1], &pid); }).join();
    if (program == sleeper) {
      ASSERT_TRUE(err.ok()) << err.toString();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      siginfo_t info{};
      ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT), 0);
      EXPECT_EQ(info.si_pid, 0) << "the release ended with the thread that started it";
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      (void)capture.finish();
      continue;
    }
    ASSERT_TRUE(err.ok()) << err.toString();
    const std::string got = waitForReport(report);
    (void)capture.finish();
    ::waitpid(pid, nullptr, 0);
    // Where only close-on-exec keeps descriptors from the child, what the
    // test runner passed down without it follows.
    const std::string want = std::string("arg=./prog\narg=-graceful\nstdin=null\nfds=0,1,2,3,") +
                             (QUILLMARSH_TEST_PORTABLE ? "" : "\n");
    EXPECT_EQ(got.substr(0, want.size()), want) << got;
    EXPECT_NE(got.find("\npgrp=" + std::to_string(pid) + "\n"), std::string::npos) << got;
  }
  ::close(pair[0]);
  ::close(pair[1]);
}

TEST(RestartTest, WritesTheLineEvenWhenTheStartFails) {
  qmtest::TempDir t;
  qmtest::writeFile(t / "not-executable", "#!/bin/sh\n", 0644);
  struct Case {
    std::string program;
    int code;
  } cases[] = {{t / "absent", ENOENT}, {t / "not-executable", EACCES}, {t.path(), EACCES}};
  for (const Case& c : cases) {
    qmtest::StdoutCapture capture;
    ConsoleObserver console;
    Error err = restart("./quillmarsh", c.program, &console);
    EXPECT_EQ(capture.finish(), "[restart]  ./quillmarsh [-graceful]\n") << c.program;
    EXPECT_EQ(err.kind(), ErrorKind::kSystem) << c.program << ": " << err.toString();
    EXPECT_EQ(err.code(), c.code) << c.program << ": " << err.toString();
  }
}

TEST(RestartTest, ReportsTheRestartBeforeTheStartAndThenItsResult) {
  qmtest::TempDir t;
  const std::string report = t / "report";
  ::setenv("QUILLMARSH_PROBE_REPORT", report.c_str(), 1);
  struct Case {
    std::string program;
    std::string started;
  } cases[] = {{QUILLMARSH_PROBE, "started ok"}, {t / "absent", "started system " + std::to_string(ENOENT)}};
  for (const Case& c : cases) {
    ::unlink(report.c_str());
    qmtest::StdoutCapture capture;
    qmtest::EventLog log;
    Error err = restart("./prog", c.program, &log);
    if (err.ok()) waitForReport(report);
    // Only the child writes; the updater itself prints nothing.
    EXPECT_EQ(capture.finish(), err.ok() ? "probe on stdout\n" : "") << c.program;
    EXPECT_EQ(log.events(), (std::vector<std::string>{"restart ./prog [-graceful]", c.started})) << c.program;
  }
}

TEST(RestartTest, AStartRefusedWhileTheFileIsBusyIsTriedAgain) {
  qmtest::TempDir t;
  const std::string report = t / "report";
  ::setenv("QUILLMARSH_PROBE_REPORT", report.c_str(), 1);
  struct Case {
    int busy_ms;  // how long the file stays open for writing
    bool starts;
  } cases[] = {{0, true}, {150, true}, {3000, false}};
  for (const Case& c : cases) {
    ::unlink(report.c_str());
    // A copy of its own: the previous case's probe may still be running.
    const std::string program = t / ("copy-" + std::to_string(c.busy_ms));
    qmtest::writeFile(program, qmtest::readFile(QUILLMARSH_PROBE), 0755);
    // Open for writing, as a copy in progress holds it; released from
    // another thread while restart waits.
    int writer = c.busy_ms > 0 ? ::open(program.c_str(), O_WRONLY | O_CLOEXEC) : -1;
    ASSERT_TRUE(c.busy_ms == 0 || writer >= 0) << c.busy_ms;
    std::thread release([&] {
      if (writer < 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(c.busy_ms));
      ::close(writer);
    });
    qmtest::StdoutCapture capture;
    ConsoleObserver console;
    Error err = restart("./copy", program, &console);
    if (c.starts) waitForReport(report);
    const std::string out = capture.finish();
    release.join();
    const std::string line = "[restart]  ./copy [-graceful]\n";
    if (c.starts) {
      EXPECT_TRUE(err.ok()) << "busy for " << c.busy_ms << " ms: " << err.toString();
      EXPECT_EQ(out, line + "probe on stdout\n") << "busy for " << c.busy_ms << " ms";
    } else {
      EXPECT_EQ(err.code(), ETXTBSY) << "busy for " << c.busy_ms << " ms: " << err.toString();
      EXPECT_EQ(out, line) << "busy for " << c.busy_ms << " ms: the line is written once";
    }
  }
}

// The pauses between starts refused as busy are the clock's, and a start
// fails through the Env it is given: tried kBusyAttempts times over 1.27 s
// of the clock's when busy, once otherwise, and reported either way.
TEST(RestartTest, AStartThatFailsIsTriedAgainOnlyWhileBusyOnTheClocksPauses) {
  qmtest::TempDir t;
  const std::string program = t / "prog";
  qmtest::writeFile(program, qmtest::readFile(QUILLMARSH_PROBE), 0755);
  struct Case {
    int error;
    int starts;
    std::chrono::milliseconds paused;
  } cases[] = {{ETXTBSY, kBusyAttempts, std::chrono::milliseconds(1270)},
               {EAGAIN, 1, std::chrono::milliseconds(0)}};
  for (const Case& c : cases) {
    qmtest::FakeClock clock;
    qmtest::FaultyEnv env;
    env.start_error = c.error;
    qmtest::EventLog log;
    const auto began = clock.steadyNow();
    const Error err = restartWatched("./prog", program, &log, -1, nullptr, clock, env);
    EXPECT_EQ(err.code(), c.error) << c.error << ": " << err.toString();
    EXPECT_EQ(env.starts.load(), c.starts) << c.error;
    EXPECT_EQ(clock.steadyNow() - began, c.paused) << c.error;
    EXPECT_EQ(log.events(), (std::vector<std::string>{"restart ./prog [-graceful]",
                                                      "started system " + std::to_string(c.error)}))
        << c.error;
  }
}

}  // namespace
}  // namespace quillmarsh
