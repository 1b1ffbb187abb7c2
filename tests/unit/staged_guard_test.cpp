#include "updater/install/staged_guard.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "gtest/gtest.h"
#include "support.hpp"

namespace quillmarsh {
namespace {

// A stand-in release: a program started in a process group of its own,
// which sleeps until it is ended; like a release, it keeps none of its
// parent's close-on-exec descriptors.
pid_t startRelease() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    (void)::setpgid(0, 0);
    ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  (void)::setpgid(pid, pid);
  return pid;
}

// Gone, or a zombie its new parent has not collected yet.
bool gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  const std::string stat = qmtest::readFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && stat.compare(paren + 1, 3, " Z ") == 0;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// What the watcher does when the process that started the release (a
// child of the test here, which forks the release and ends) goes: with
// the guard dismissed first, nothing; without, the release's group ended
// and the staged file removed, unless another file took its name.
TEST(StagedGuardTest, AReleaseOutlivedByItsParentIsEndedAndItsFileRemoved) {
  struct Case {
    const char* name;
    bool dismissed;     // the parent dismissed the guard before it ended
    bool replaced;      // another file took the staged name meanwhile
    bool file_stays;    // the name still there after the parent ended
    bool release_ends;  // the watcher ended the release
  };
  const Case cases[] = {
      {"the parent ended mid-probation", false, false, false, true},
      {"the probation was over first", true, false, true, false},
      {"another file at the staged name", false, true, true, true},
  };
  for (const Case& c : cases) {
    qmtest::TempDir t;
    const std::string staged = t / ".prog.new-1-0";
    qmtest::writeFile(staged, "release", 0755);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0) << c.name;
    const pid_t parent = ::fork();
    ASSERT_GE(parent, 0) << c.name;
    if (parent == 0) {
      ::close(fds[0]);
      StagedGuard guard;
      if (!StagedGuard::start(staged, &guard).ok()) ::_exit(2);
      const pid_t release = startRelease();
      guard.watch(release);
      (void)!::write(fds[1], &release, sizeof release);
      if (c.replaced) {
        // Made while the staged file still is, so that it cannot reuse
        // its inode's number.
        qmtest::writeFile(staged + ".other", "another", 0644);
        (void)::rename((staged + ".other").c_str(), staged.c_str());
      }
      if (c.dismissed) guard.dismiss();
      ::_exit(0);  // no destructor: the parent is gone as if killed
    }
    ::close(fds[1]);
    pid_t release = -1;
    ASSERT_EQ(::read(fds[0], &release, sizeof release), static_cast<ssize_t>(sizeof release)) << c.name;
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(parent, &status, 0), parent) << c.name;
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name;
    // The release is the parent's child, now another's: alive, or gone.
    bool ended = false;
    for (int i = 0; i < 200 && !ended; ++i) {
      ended = gone(release);
      if (!ended) ::usleep(10000);
    }
    EXPECT_EQ(ended, c.release_ends) << c.name;
    if (!ended) (void)::kill(-release, SIGKILL);
    for (int i = 0; i < 200 && exists(staged) != c.file_stays; ++i) ::usleep(10000);
    EXPECT_EQ(exists(staged), c.file_stays) << c.name;
  }
}

}  // namespace
}  // namespace quillmarsh
