// The restart by exec: which restart the settings and the environment
// choose, and what a build that starts again finds of a release by exec
// that it recorded in its state file, on the fake clock, against a real
// server. Nothing here execs: the exec itself is met with real service
// managers (tests/process/service_managers.py).
#include "updater/install/restart_exec.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillmarsh/updater.hpp"
#include "support.hpp"
#include "updater/cycle/cycle.hpp"
#include "updater/install/exec_release.hpp"
#include "updater/install/program.hpp"
#include "updater/trust/state.hpp"

namespace quillmarsh {
namespace {

TEST(RestartChoiceTest, TheSettingElseTheEnvironmentSays) {
  struct Case {
    const char* name;
    std::optional<Restart> setting;
    RestartEnvironment env;
    Restart want;
  };
  const Case cases[] = {
      {"nothing said", std::nullopt, {}, Restart::kSpawn},
      {"supervisord", std::nullopt, {"", true, false, false, false}, Restart::kExec},
      {"supervisord, in a terminal too", std::nullopt, {"", true, false, true, true}, Restart::kExec},
      {"systemd, its journal on both streams", std::nullopt, {"", false, true, false, false}, Restart::kExec},
      {"systemd's variable in a terminal's shell",
       std::nullopt,
       {"", false, true, true, true},
       Restart::kSpawn},
      {"systemd's variable, output to a terminal",
       std::nullopt,
       {"", false, true, true, false},
       Restart::kSpawn},
      {"systemd's variable, errors to a terminal",
       std::nullopt,
       {"", false, true, false, true},
       Restart::kSpawn},
      {"runit's run script says exec", std::nullopt, {"exec", false, false, true, true}, Restart::kExec},
      {"the variable says spawn under supervisord",
       std::nullopt,
       {"spawn", true, false, false, false},
       Restart::kSpawn},
      {"a value the variable may not have",
       std::nullopt,
       {"EXEC", false, false, false, false},
       Restart::kSpawn},
      {"a value the variable may not have, under systemd",
       std::nullopt,
       {"fork", false, true, false, false},
       Restart::kExec},
      {"the setting kSpawn under supervisord",
       Restart::kSpawn,
       {"exec", true, true, false, false},
       Restart::kSpawn},
      {"the setting kExec in a terminal",
       Restart::kExec,
       {"spawn", false, false, true, true},
       Restart::kExec},
  };
  for (const Case& c : cases) EXPECT_EQ(chooseRestart(c.setting, c.env), c.want) << c.name;
}

TEST(RestartChoiceTest, TheEnvironmentIsReadAsItIs) {
  ASSERT_EQ(::setenv(kRestartVariable, "exec", 1), 0);
  ASSERT_EQ(::setenv("SUPERVISOR_ENABLED", "1", 1), 0);
  const RestartEnvironment env = restartEnvironment();
  ::unsetenv(kRestartVariable);
  ::unsetenv("SUPERVISOR_ENABLED");
  EXPECT_EQ(env.requested, "exec");
  EXPECT_TRUE(env.supervisord);
  EXPECT_EQ(env.stdout_terminal, ::isatty(STDOUT_FILENO) == 1);
  EXPECT_FALSE(restartEnvironment().supervisord);
  EXPECT_TRUE(restartEnvironment().requested.empty());
}

std::string resolvedPath(const std::string& p) {
  char out[PATH_MAX];
  return ::realpath(p.c_str(), out) == nullptr ? std::string() : std::string(out);
}

// A process id that is no process's: a child's, ended and collected.
pid_t endedProcess() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// A build that starts, its state file holding a release by exec that it
// recorded: each row is where that release is now, and what this build
// must make of it in its first cycles. The manifest names the release as
// 1.2.0 (or, for a release that still runs elsewhere, this build's own
// version, so that nothing is attempted).
TEST(ExecLookBackTest, ABuildStartedAgainRollsBackARecordedReleaseThatEnded) {
  enum class Where { kEnded, kCameBack, kStillRuns, kCommitted, kStagedElsewhere };
  struct Row {
    const char* name;
    Where where;
    std::vector<std::string> want;
    bool staged_left;  // the staged file is still there afterwards
  };
  const std::string unhealthy = "verification " + std::to_string(int(Mismatch::kUnhealthy));
  const std::vector<std::string> rolled_back = {
      "0s rollback 1.2.0 " + unhealthy, "5s check 1.0.0",  "5s manifest ok",
      "5s health 1.2.0 rolled-back ok", "10s check 1.0.0", "10s manifest ok"};
  const std::vector<std::string> quiet = {"5s check 1.0.0", "5s manifest ok", "10s check 1.0.0",
                                          "10s manifest ok"};
  const Row rows[] = {
      {"its process ended (the manager started this build anew)", Where::kEnded, rolled_back, false},
      {"it came back by exec, in this very process", Where::kCameBack, rolled_back, false},
      {"it still runs in a process of its own", Where::kStillRuns, quiet, true},
      {"it committed and ended before it cleared its record", Where::kCommitted, quiet, false},
      // A record that names a file elsewhere: rolled back, the file left.
      {"its staged file is not beside the program's", Where::kStagedElsewhere, rolled_back, true},
  };
  qmtest::TempDir t;
  const std::string release = "#!/bin/sh\nexit 3\n";
  qmtest::writeFile(t / "payload", release);
  ::mkdir((t / "www").c_str(), 0755);
  qmtest::FixtureServer server(t / "payload", "127.0.0.1", t / "www");
  ASSERT_TRUE(server.started());
  qmtest::Keys keys(t);
  const std::string pub = keys.make("a");
  qmtest::writeFile(t / "www/release", release);
  int n = 0;
  for (const Row& r : rows) {
    const std::string name = "back-" + std::to_string(++n);
    const std::string dir = t / name;
    ::mkdir(dir.c_str(), 0755);
    const std::string prog = dir + "/prog";
    qmtest::writeFile(prog, r.where == Where::kCommitted ? release : std::string("old build"), 0755);
    const std::string staged =
        r.where == Where::kStagedElsewhere ? std::string(t / (name + "-elsewhere")) : dir + "/.prog.new-77-0";
    // A release that committed was renamed over the program's file.
    if (r.where != Where::kCommitted) qmtest::writeFile(staged, release, 0755);
    const bool runs = r.where == Where::kStillRuns;
    qmtest::writeFile(
        t / ("www/" + name + ".json"),
        qmtest::Keys::sign(qmtest::payloadOf("quillmarsh", "1", "2099-01-01T00:00:00Z",
                                             R"({"quillmarsh-linux": )" +
                                                 qmtest::entryOf(runs ? "1.0.0" : "1.2.0", "release",
                                                                 qmtest::sha256Hex(release),
                                                                 std::to_string(release.size())) +
                                                 "}"),
                           {keys.priv("a")}));
    pid_t sleeper = -1;
    if (runs) {
      // A release that runs holds its staged file's lock, as one by exec
      // does through the descriptor it inherits.
      int ready[2];
      ASSERT_EQ(::pipe(ready), 0);
      sleeper = ::fork();
      if (sleeper == 0) {
        const int fd = ::open(staged.c_str(), O_RDONLY);
        const char ok = fd >= 0 && ::flock(fd, LOCK_SH) == 0 ? 'y' : 'n';
        (void)!::write(ready[1], &ok, 1);
        ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      ::close(ready[1]);
      char ok = 0;
      EXPECT_EQ(::read(ready[0], &ok, 1), 1);
      ::close(ready[0]);
      ASSERT_EQ(ok, 'y') << r.name;
    }
    const pid_t pid = r.where == Where::kCameBack ? ::getpid() : runs ? sleeper : endedProcess();
    const std::string state = t / (name + "-state");
    const StateFile file(state, prog);
    ASSERT_TRUE(file.saveAttempt({"1.2.0", qmtest::sha256Hex(release), resolvedPath(staged),
                                  resolvedPath(prog), static_cast<std::int64_t>(pid)})
                    .ok())
        << r.name;

    qmtest::FakeClock clock([](int wait, Wakeup& signal, qmtest::FakeClock&) {
      if (wait >= 2) signal.requestStop();
    });
    auto log = std::make_shared<qmtest::EventLog>([&clock] { return clock.elapsed() + " "; });
    UpdateSettings s;
    s.running_version = "1.0.0";
    s.observer = log;
    s.channel.url = server.url("/files/" + name + ".json");
    s.channel.keys_pem = {pub};
    s.channel.program = "quillmarsh";
    s.channel.build_name = "quillmarsh-linux";
    s.channel.period = std::chrono::seconds(1);
    s.state_folder = state;
    CycleSignal signal;
    runCycle(s, prog, resolveProgram(prog), clock, signal, [] { return 1.0; });
    if (sleeper > 0) {
      ::kill(sleeper, SIGKILL);
      ::waitpid(sleeper, nullptr, 0);
    }

    EXPECT_EQ(log->events(), r.want) << r.name;
    EXPECT_EQ(::access(staged.c_str(), F_OK) == 0, r.staged_left) << r.name << ": " << staged;
    EXPECT_EQ(qmtest::readFile(prog), r.where == Where::kCommitted ? release : std::string("old build"))
        << r.name;
    ExecAttempt after;
    ASSERT_TRUE(file.loadAttempt(&after).ok()) << r.name;
    EXPECT_EQ(after.version, runs ? "1.2.0" : "") << r.name << ": the record is cleared unless its own";
    CopyMemory memory;
    ASSERT_TRUE(file.load(&memory).ok()) << r.name;
    EXPECT_EQ(memory.rolledBack(qmtest::sha256Hex(release)), r.want == rolled_back)
        << r.name << ": remembered as rolled back, never fetched again";
  }
}

// The release's half, in a child that stands in for a release by exec:
// this test program, linked beside a script that stands in for the
// program's file, is its staged file. Each row is what the child does and
// what must follow: the commit, or the way back to the program's file by
// exec in the same process (the script notes its process id, its argument
// and what it got of the variable).
TEST(ExecReleaseTest, ItCommitsAtItsHealthPointOrReturnsToTheProgramsFile) {
  enum class Act { kConfirm, kMissDeadline, kConfirmReplaced, kNotItsFile };
  struct Row {
    const char* name;
    Act act;
    int exit_status;        // the child's
    const char* came_back;  // what the script noted, after the pid; null: it never ran
    bool committed;         // the program's file is the staged one afterwards
  };
  const Row rows[] = {
      {"confirmed within its probation", Act::kConfirm, 0, nullptr, true},
      {"its deadline passes first", Act::kMissDeadline, 0, "-graceful unset", false},
      {"the program's file was replaced since it was staged", Act::kConfirmReplaced, 0, "-graceful abandoned",
       false},
      {"the variable names a file this process does not run", Act::kNotItsFile, 0, nullptr, false},
  };
  char exe[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) GTEST_SKIP() << "no /proc/self/exe";
  exe[n] = '\0';
  // Beside this program, so that it can be linked there.
  const std::string here = std::string(exe).substr(0, std::string(exe).rfind('/'));
  const char* tmpdir = std::getenv("TMPDIR");
  const std::string was = tmpdir != nullptr ? tmpdir : "";
  ::setenv("TMPDIR", here.c_str(), 1);
  qmtest::TempDir t;
  if (was.empty()) {
    ::unsetenv("TMPDIR");
  } else {
    ::setenv("TMPDIR", was.c_str(), 1);
  }
  int k = 0;
  for (const Row& r : rows) {
    if (r.act == Act::kNotItsFile && QUILLMARSH_TEST_PORTABLE)
      continue;  // a portable build cannot tell which file it runs
    const std::string dir = t / ("release-" + std::to_string(++k));
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    const std::string prog = dir + "/prog", staged = dir + "/.prog.new-1-0", noted = dir + "/noted";
    const std::string script =
        "#!/bin/sh\necho \"$$ $1 ${QUILLMARSH_EXEC_PROBATION-unset}\" > '" + noted + "'\n";
    qmtest::writeFile(prog, script, 0755);
    if (r.act == Act::kNotItsFile) {
      qmtest::writeFile(staged, "another file", 0755);
    } else if (::link(exe, staged.c_str()) != 0) {
      GTEST_SKIP() << "cannot link " << exe << " into " << dir;
    }
    struct stat st {};
    ASSERT_EQ(::stat(prog.c_str(), &st), 0);
    const long long left = r.act == Act::kMissDeadline ? 200 : 20000;
    const unsigned long long ino =
        static_cast<unsigned long long>(st.st_ino) + (r.act == Act::kConfirmReplaced);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The staged file's lock, held by a descriptor the old build kept
      // open across its exec: the release takes it over.
      const int held = ::open(staged.c_str(), O_RDONLY);
      if (held < 0 || ::flock(held, LOCK_SH) != 0) ::_exit(14);
      const std::string word = std::to_string(left) + " " +
                               std::to_string(static_cast<unsigned long long>(st.st_dev)) + " " +
                               std::to_string(ino) + " " + std::to_string(held) + "\n" + staged + "\n" + prog;
      ::setenv(kExecProbationVariable, word.c_str(), 1);
      takeExecProbation("./prog");
      if (!execProbationPending() || std::getenv(kExecProbationVariable) != nullptr) ::_exit(10);
      // Held on, close-on-exec now, where it is this file's.
      const int flags = ::fcntl(held, F_GETFD);
      if (r.act != Act::kNotItsFile && (flags < 0 || (flags & FD_CLOEXEC) == 0)) ::_exit(15);
      if (r.act == Act::kMissDeadline) {
        ::sleep(20);
        ::_exit(11);
      }
      (void)confirmExecProbation();
      if (r.act == Act::kNotItsFile) ::_exit(execProbationPending() && !takeExecCommitted() ? 0 : 12);
      // Committed, the lock is let go: the file is the program's now.
      if (::fcntl(held, F_GETFD) >= 0) ::_exit(16);
      ::_exit(!execProbationPending() && takeExecCommitted() && !takeExecCommitted() ? 0 : 13);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child) << r.name;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == r.exit_status) << r.name << ": status " << status;
    const std::string said = qmtest::readFile(noted);
    EXPECT_EQ(said, r.came_back == nullptr ? std::string() : std::to_string(child) + " " + r.came_back + "\n")
        << r.name << ": back in the same process, as the program's file";
    struct stat now {};
    ASSERT_EQ(::stat(prog.c_str(), &now), 0) << r.name;
    struct stat mine {};
    ASSERT_EQ(::stat(exe, &mine), 0);
    EXPECT_EQ(now.st_ino == mine.st_ino, r.committed) << r.name << ": the program's file is the release";
    EXPECT_EQ(::access(staged.c_str(), F_OK) == 0, !r.committed) << r.name;
  }
}

}  // namespace
}  // namespace quillmarsh
