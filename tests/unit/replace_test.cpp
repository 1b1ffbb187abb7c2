#include "updater/install/replace.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include "faulty_env.hpp"
#include "support.hpp"

namespace quillmarsh {
namespace {

using Names = std::vector<std::string>;

// Returns the first error of the sequence. On an early return the local staged file goes out of
// scope uncommitted, so a caller that sees an error can also check that nothing stayed behind.
Error replaceWith(const std::string& path, const std::string& bytes) {
  StagedFile f;
  if (Error e = StagedFile::create(path, &f); !e.ok()) return e;
  // In two pieces, as a download appends them.
  if (Error e = f.append(bytes.data(), bytes.size() / 2); !e.ok()) return e;
  // The second length is the size less the first half, so an odd size loses no byte: the 9 bytes
  // of "new build" go as 4 and then 5, and an empty string as two appends of nothing.
  if (Error e = f.append(bytes.data() + bytes.size() / 2, bytes.size() - bytes.size() / 2); !e.ok()) return e;
  return f.commit();
}

// What this process's descriptors name, as /proc shows them; empty where
// there is no /proc.
std::vector<std::string> openFileNames() {
  std::vector<std::string> names;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) {
    char buf[4096];
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    // readlink writes no terminating zero, so the name is built from the returned length. The
    // entries "." and ".." are not links, so readlink fails on them and the check below drops
    // them.
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    if (n > 0) names.emplace_back(buf, static_cast<size_t>(n));
  }
  ::closedir(d);
  return names;
}

// The staged file exists just between create and commit, so both the listing and the open
// descriptors are sampled in that window. After commit the two builds must look the same: new
// content and one name.
TEST(ReplaceTest, StagesUnnamedWhereTheSystemCanAndNamedInThePortableBuild) {
  qmtest::TempDir t;
  qmtest::writeFile(t / "prog", "old", 0755);
  StagedFile f;
  ASSERT_TRUE(StagedFile::create(t / "prog", &f).ok());
  ASSERT_TRUE(f.append("new", 3).ok());
  const std::vector<std::string> beside = qmtest::listDir(t.path());
  size_t unnamed = 0;
  for (const std::string& n : openFileNames()) {
    // An unnamed file shows as "<dir>/#<inode> (deleted)".
    if (n.rfind(t.path() + "/#", 0) == 0) ++unnamed;
  }
#if QUILLMARSH_TEST_PORTABLE
  // Must stop the test on failure, since the next line indexes the list. The listing is sorted and
  // '.' comes before 'p', so the staged file is at index 0 and "prog" at index 1.
  ASSERT_EQ(beside.size(), 2u) << "a named staged file beside the target";
  // Searching backwards from position 0 is a test for a prefix. What follows the process id and
  // its dash is left open.
  EXPECT_EQ(beside[0].rfind(".prog.new-" + std::to_string(::getpid()) + "-", 0), 0u) << beside[0];
  EXPECT_EQ(unnamed, 0u) << "the portable build opens no unnamed file";
#else
  // Without /proc the helper returns an empty list and the count below would be 0 for the wrong
  // reason. The skip leaves the function here, so the staged file is then dropped without a
  // commit.
  if (::access("/proc/self/fd", F_OK) != 0) GTEST_SKIP() << "no /proc to see unnamed files by";
  EXPECT_EQ(beside, std::vector<std::string>{"prog"}) << "nothing named beside the target while it streams";
  EXPECT_EQ(unnamed, 1u) << "one unnamed file in the target's directory";
#endif
  ASSERT_TRUE(f.commit().ok());
  EXPECT_EQ(qmtest::readFile(t / "prog"), "new");
  EXPECT_EQ(qmtest::listDir(t.path()), std::vector<std::string>{"prog"});
}

TEST(ReplaceTest, KeepsModeOfTheFileItReplaces) {
  // The modes include one the owner may not write (0500) and one with set-user-id (04755). A
  // replacement that wrote into the old file would meet a refusal on the first, unless run by
  // root.
  for (mode_t mode : {0755, 0700, 0751, 0500, 04755, 0644}) {
    qmtest::TempDir t;
    const std::string path = t / "prog";
    qmtest::writeFile(path, "old build", mode);
    ASSERT_TRUE(replaceWith(path, "new build").ok()) << std::oct << mode;
    EXPECT_EQ(qmtest::readFile(path), "new build") << std::oct << mode;
    EXPECT_EQ(qmtest::fileMode(path), mode) << std::oct << mode;
    EXPECT_EQ(qmtest::listDir(t.path()), Names{"prog"}) << std::oct << mode;
  }
}

TEST(ReplaceTest, KeepsOwnerAndGroupWhereTheProcessMayGiveThem) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another owner";
  qmtest::TempDir t;
  const std::string path = t / "prog";
  qmtest::writeFile(path, "old", 04750);
  // Owner and group get different numbers, so a replacement that swapped the two would be noticed
  // below.
  ASSERT_EQ(::chown(path.c_str(), 65534, 65533), 0);
  ASSERT_EQ(::chmod(path.c_str(), 04750), 0);  // chown cleared set-user-id
  ASSERT_TRUE(replaceWith(path, "new").ok());
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65533u);
  EXPECT_EQ(st.st_mode & 07777, 04750u) << std::oct << (st.st_mode & 07777);
}

TEST(ReplaceTest, AbsentTargetGetsMode0666LessTheUmask) {
  for (mode_t mask : {022, 077, 002}) {
    qmtest::TempDir t;
    // The umask belongs to the whole process. It is put back before the first assertion, because
    // an assertion that returns early would otherwise leave the changed mask to later tests.
    const mode_t old = ::umask(mask);
    Error err = replaceWith(t / "prog", "new");
    ::umask(old);
    ASSERT_TRUE(err.ok()) << err.toString();
    // Worked out: mask 022 gives 0644, 077 gives 0600 and 002 gives 0664. No execute bit appears,
    // as there is no old file to take one from.
    EXPECT_EQ(qmtest::fileMode(t / "prog"), 0666 & ~mask) << "umask " << std::oct << mask;
    EXPECT_EQ(qmtest::listDir(t.path()), Names{"prog"});
  }
}

TEST(ReplaceTest, FollowsSymbolicLinksAndKeepsThem) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // link name -> contents
    std::string start;
    std::string real;  // the file that must hold the new bytes
    bool real_exists;
  } cases[] = {
      {"relative link", {{"bin/prog", "../real/prog"}}, "bin/prog", "real/prog", true},
      {"absolute link", {{"bin/prog", "@/real/prog"}}, "bin/prog", "real/prog", true},
      {"chain of links", {{"bin/prog", "next"}, {"bin/next", "../real/prog"}}, "bin/prog", "real/prog", true},
      {"dangling link", {{"bin/prog", "../real/absent"}}, "bin/prog", "real/absent", false},
  };
  for (const Case& c : cases) {
    qmtest::TempDir t;
    ::mkdir((t / "bin").c_str(), 0755);
    ::mkdir((t / "real").c_str(), 0755);
    if (c.real_exists) qmtest::writeFile(t / c.real, "old", 0751);
    for (const auto& [name, contents] : c.links) {
      // The temporary directory has no name until the case runs, so a leading '@' stands for it:
      // "@/real/prog" becomes that directory followed by "/real/prog". Links may be made before
      // what they name exists, as the chain does.
      std::string target = contents[0] == '@' ? t.path() + contents.substr(1) : contents;
      ASSERT_EQ(::symlink(target.c_str(), (t / name).c_str()), 0) << c.name;
    }
    Error err = replaceWith(t / c.start, "new");
    ASSERT_TRUE(err.ok()) << c.name << ": " << err.toString();
    EXPECT_EQ(qmtest::readFile(t / c.real), "new") << c.name;
    // A dangling link has no old file whose mode could be kept, so the mode is compared just for
    // the other cases.
    if (c.real_exists) {
      EXPECT_EQ(qmtest::fileMode(t / c.real), 0751u) << c.name;
    }
    for (const auto& link : c.links) {
      // lstat looks at the link itself. stat would follow it and report a regular file even where
      // the link is intact.
      struct stat st;
      ASSERT_EQ(::lstat((t / link.first).c_str(), &st), 0) << c.name;
      EXPECT_TRUE(S_ISLNK(st.st_mode)) << c.name << ": " << link.first << " is no longer a link";
    }
    // Dropping the 5 characters of "real/" leaves the bare name, "real/absent" giving "absent".
    // Finding that name alone shows that staging beside the real file left nothing there.
    Names want_real{c.real.substr(5)};
    EXPECT_EQ(qmtest::listDir(t / "real"), want_real) << c.name;
  }
}

TEST(ReplaceTest, RefusesWhatCannotBeReplacedAndChangesNothing) {
  qmtest::TempDir t;
  ::mkdir((t / "dir").c_str(), 0755);
  // The link names itself, so resolving it can never end and the system reports ELOOP.
  ASSERT_EQ(::symlink("loop", (t / "loop").c_str()), 0);
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0644), 0);
  struct Case {
    std::string path;
    int code;
  } cases[] = {
      {t / "dir", EISDIR},
      {t / "dir/", EISDIR},
      {t / "loop", ELOOP},
      {t / "fifo", EINVAL},
      {t / "missing-dir/prog", ENOENT},
      {"", ENOENT},
  };
  // Taken after the obstacles are set up, so the comparison at the end covers what the refused
  // calls did and nothing else. It would also show a "missing-dir" made on the way.
  const Names before = qmtest::listDir(t.path());
  for (const Case& c : cases) {
    StagedFile f;
    Error err = StagedFile::create(c.path, &f);
    EXPECT_FALSE(err.ok()) << c.path;
    EXPECT_EQ(err.code(), c.code) << c.path << ": " << err.toString();
  }
  EXPECT_EQ(qmtest::listDir(t.path()), before);
  EXPECT_EQ(qmtest::listDir(t / "dir"), Names{});
}

TEST(ReplaceTest, UncommittedOrFailedReplacementLeavesNothingBeside) {
  qmtest::TempDir t;
  const std::string path = t / "prog";
  qmtest::writeFile(path, "old", 0755);
  {
    // The inner scope is the point of this part: its end destroys the staged file without a
    // commit, and the checks after it see what the destructor left.
    StagedFile f;
    ASSERT_TRUE(StagedFile::create(path, &f).ok());
    ASSERT_TRUE(f.append("partial", 7).ok());
  }  // abandoned, as after a failed download
  EXPECT_EQ(qmtest::readFile(path), "old");
  EXPECT_EQ(qmtest::listDir(t.path()), Names{"prog"});

  // The target turns into a directory while the new content is written:
  // the commit refuses it, and the directory and its content stay.
  StagedFile f;
  ASSERT_TRUE(StagedFile::create(path, &f).ok());
  ASSERT_TRUE(f.append("new", 3).ok());
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
  // A file inside makes the directory non-empty and gives the test something to lose if the
  // directory were cleared to make room.
  qmtest::writeFile(t / "prog/inside", "keep", 0644);
  EXPECT_FALSE(f.commit().ok());
  // The staged file object is still alive here, so the failed commit itself must have removed what
  // it staged. The destructor has not run yet.
  EXPECT_EQ(qmtest::listDir(t.path()), Names{"prog"});
  EXPECT_EQ(qmtest::readFile(t / "prog/inside"), "keep");
}

// The commit renames only over the file it was staged against: whatever
// another writer did to the path meanwhile stands, and nothing is left
// beside it.
TEST(ReplaceTest, ACommitLeavesAPathThatChangedSinceStaging) {
  struct Case {
    const char* name;
    bool exists;  // the target, when staging begins
    void (*meanwhile)(const std::string& path);
    bool commits;
    const char* after;  // the path's content afterwards; null: none
  };
  const Case cases[] = {
      {"unchanged", true, [](const std::string&) {}, true, "new"},
      {"still missing", false, [](const std::string&) {}, true, "new"},
      {"replaced by another writer's rename", true,
       [](const std::string& p) {
         qmtest::writeFile(p + ".other", "theirs", 0755);
         ASSERT_EQ(::rename((p + ".other").c_str(), p.c_str()), 0);
       },
       false, "theirs"},
      // Another copy of the program taking the same build at once.
      {"replaced by another writer with the same bytes", true,
       [](const std::string& p) {
         qmtest::writeFile(p + ".other", "new", 0755);
         ASSERT_EQ(::rename((p + ".other").c_str(), p.c_str()), 0);
       },
       true, "new"},
      {"grown in place", true,
       [](const std::string& p) {
         const int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         EXPECT_EQ(::write(fd, " and more", 9), 9);
         ::close(fd);
       },
       false, "old and more"},
      {"removed", true, [](const std::string& p) { ASSERT_EQ(::unlink(p.c_str()), 0); }, false, nullptr},
      {"made where there was nothing", false,
       [](const std::string& p) { qmtest::writeFile(p, "theirs", 0755); }, false, "theirs"},
  };
  for (const Case& c : cases) {
    qmtest::TempDir t;
    const std::string path = t / "prog";
    if (c.exists) qmtest::writeFile(path, "old", 0755);
    StagedFile f;
    ASSERT_TRUE(StagedFile::create(path, &f).ok()) << c.name;
    ASSERT_TRUE(f.append("new", 3).ok()) << c.name;
    c.meanwhile(path);
    const Error e = f.commit();
    EXPECT_EQ(e.ok(), c.commits) << c.name << ": " << e.toString();
    if (!c.commits) {
      EXPECT_EQ(e.code(), ESTALE) << c.name << ": " << e.toString();
    }
    if (c.after == nullptr) {
      EXPECT_NE(::access(path.c_str(), F_OK), 0) << c.name;
      EXPECT_EQ(qmtest::listDir(t.path()), Names{}) << c.name;
    } else {
      EXPECT_EQ(qmtest::readFile(path), c.after) << c.name;
      EXPECT_EQ(qmtest::listDir(t.path()), Names{"prog"}) << c.name;
    }
  }
}

// Once renamed, the new content is in place: a flush of the directory
// that fails after the rename is said apart from a failed commit, or is
// the commit's error where nobody asked, the content in place either way.
TEST(ReplaceTest, AFlushThatFailsAfterTheRenameLeavesTheNewContent) {
  for (const bool asked : {true, false}) {
    qmtest::TempDir t;
    const std::string path = t / "prog";
    qmtest::writeFile(path, "old", 0755);
    qmtest::FaultyEnv env;
    env.folder_flush_fails = true;
    StagedFile f;
    ASSERT_TRUE(StagedFile::create(path, &f, env).ok());
    ASSERT_TRUE(f.append("new", 3).ok());
    Error unflushed = Error::cancelled("not set");
    const Error e = f.commit(asked ? &unflushed : nullptr);
    if (asked) {
      EXPECT_TRUE(e.ok()) << e.toString();
      EXPECT_EQ(unflushed.code(), EIO) << unflushed.toString();
    } else {
      EXPECT_EQ(e.code(), EIO) << e.toString();
    }
    EXPECT_EQ(qmtest::readFile(path), "new") << (asked ? "asked" : "not asked");
    EXPECT_EQ(qmtest::listDir(t.path()), Names{"prog"}) << (asked ? "asked" : "not asked");
    EXPECT_EQ(env.failed_flushes.load(), 1) << (asked ? "asked" : "not asked");
  }
}

// A file whose caller flushes it (a staged folder's, all at once) is
// neither flushed itself nor its folder after the rename; its own flushes
// are the file's and then its folder's. Either way the target holds the
// new bytes and nothing is left beside it.
TEST(ReplaceTest, AFileLeftToItsCallersFlushIsNotFlushedTwice) {
  for (const auto& [flush, flushes] : {std::pair{Flush::kOwn, 2}, std::pair{Flush::kByCaller, 0}}) {
    const std::string which = flush == Flush::kOwn ? "its own flush" : "its caller's flush";
    qmtest::TempDir t;
    const std::string path = t / "prog";
    qmtest::writeFile(path, "old", 0755);
    qmtest::FaultyEnv env;
    StagedFile f;
    ASSERT_TRUE(StagedFile::create(path, &f, env, flush).ok()) << which;
    ASSERT_TRUE(f.append("new", 3).ok()) << which;
    const Error e = f.commit();
    EXPECT_TRUE(e.ok()) << which << ": " << e.toString();
    EXPECT_EQ(env.flushes.load(), flushes) << which;
    EXPECT_EQ(qmtest::readFile(path), "new") << which;
    EXPECT_EQ(qmtest::fileMode(path), 0755u) << which;
    EXPECT_EQ(qmtest::listDir(t.path()), Names{"prog"}) << which;
  }
}

// A disk that fills up while the build is staged: the append fails with
// ENOSPC, the file is as it was, and nothing is left beside it once the
// staging is given up; a staging made on another thread's Env keeps it.
TEST(ReplaceTest, ADiskThatFillsWhileStagingLeavesTheFileAsItWas) {
  qmtest::TempDir t;
  const std::string path = t / "prog";
  qmtest::writeFile(path, "old", 0755);
  qmtest::FaultyEnv env;
  env.full_from_write = 2;
  StagedFile f;
  {
    const EnvScope scope(env);
    ASSERT_TRUE(StagedFile::create(path, &f).ok());
  }
  ASSERT_TRUE(f.append("first piece", 11).ok());
  const Error e = f.append("second piece", 12);
  EXPECT_EQ(e.code(), ENOSPC) << e.toString();
  EXPECT_EQ(env.writes.load(), 2) << "both writes went through the Env the staging was made with";
  f = StagedFile{};
  EXPECT_EQ(qmtest::readFile(path), "old");
  EXPECT_EQ(qmtest::listDir(t.path()), Names{"prog"});
}

// A process that holds `path` as a staged file's owner does (a shared
// flock) until it is ended.
class Holder {
 public:
  explicit Holder(const std::string& path) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(path.c_str(), O_RDONLY);
      const char ok = fd >= 0 && ::flock(fd, LOCK_SH) == 0 ? 'y' : 'n';
      (void)!::write(ready[1], &ok, 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char ok = 0;
    held_ = pid_ > 0 && ::read(ready[0], &ok, 1) == 1 && ok == 'y';
    ::close(ready[0]);
  }
  ~Holder() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  bool held() const { return held_; }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

// What ended processes left beside the file is swept, at the start
// (sweepStaged) and before each download (StagedFile::create), by the
// staged files' locks: a file nobody holds goes, whatever process id its
// name gives, and one a live process holds stays, this process's own
// sealed file and partial download among them.
TEST(ReplaceTest, SweepsStagedFilesNobodyHoldsAndNoneALiveProcessHolds) {
  pid_t gone = ::fork();  // a process id that is certainly no process's
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const std::string dead = ".prog.new-" + std::to_string(gone) + "-0";
  // A live process's id, but nobody holds the file: left by a process
  // whose id was reused, or by this very process in an earlier life.
  const std::string reused = ".prog.new-" + std::to_string(::getppid()) + "-3";
  const std::string mine = ".prog.new-" + std::to_string(::getpid()) + "-7";
  const std::string held = ".prog.new-" + std::to_string(gone) + "-1";
  const std::string other = ".other.new-" + std::to_string(gone) + "-0";
  const std::string odd = ".prog.new-x-0";
  const std::string tail = ".prog.new-1-2x";
  for (bool at_start : {true, false}) {
    const char* how = at_start ? "sweepStaged" : "StagedFile::create";
    qmtest::TempDir t;
    const std::string path = t / "prog";
    qmtest::writeFile(path, "old", 0755);
    for (const std::string& n : {dead, reused, mine, held, other, odd, tail})
      qmtest::writeFile(t / n, "leftover", 0644);
    Holder holder(t / held);
    ASSERT_TRUE(holder.held()) << how;
    // This process's own: one sealed (as a release on probation is), one
    // still being written (as a broken-off download kept for the next
    // attempt is, named where there are no unnamed files).
    StagedFile sealed, writing;
    ASSERT_TRUE(StagedFile::create(path, &sealed).ok()) << how;
    ASSERT_TRUE(sealed.append("sealed", 6).ok()) << how;
    ASSERT_TRUE(sealed.seal().ok()) << how;
    ASSERT_TRUE(StagedFile::create(path, &writing).ok()) << how;
    ASSERT_TRUE(writing.append("part", 4).ok()) << how;
    Names before = qmtest::listDir(t.path());
    if (at_start) {
      sweepStaged(path);
    } else {
      ASSERT_TRUE(replaceWith(path, "new").ok()) << how;
      EXPECT_EQ(qmtest::readFile(path), "new") << how;
    }
    Names want;
    for (const std::string& n : before) {
      if (n != dead && n != reused && n != mine) want.push_back(n);
    }
    EXPECT_EQ(qmtest::listDir(t.path()), want) << how;
    EXPECT_EQ(qmtest::readFile(sealed.stagedPath()), "sealed") << how;
  }
}

// Runs `body` in a child process that is not root, since root may write any
// directory; returns the child's exit status.
template <typename Fn>
int asUnprivileged(Fn body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // The group is given up first, because after setuid the process would no longer have the right
    // to change it. Exit status 99 tells a failure to drop rights from the results of the body.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(99);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // 98 stands for a child that did not exit by itself, such as one ended by a signal. A body
  // should keep its own results clear of 98 and 99.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 98;
}

TEST(ReplaceTest, UnwritableDirectoryFailsAndLeavesTheFile) {
  qmtest::TempDir t;
  // mkdtemp makes the directory with mode 0700, which would keep the unprivileged child from
  // reaching "ro" at all. The refusal has to come from "ro" itself.
  ASSERT_EQ(::chmod(t.path().c_str(), 0755), 0);
  const std::string dir = t / "ro";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  // The file is writable by everyone, so the directory's mode is the one obstacle. It must be
  // written before the directory becomes 0555, or this setup would fail when not run as root.
  qmtest::writeFile(dir + "/prog", "old", 0777);
  ASSERT_EQ(::chmod(dir.c_str(), 0555), 0);
  // 0: refused with EACCES; 1: it wrongly succeeded; 2: another error.
  int rc = asUnprivileged([&] {
    Error err = replaceWith(dir + "/prog", "new");
    return err.ok() ? 1 : err.code() == EACCES ? 0 : 2;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(qmtest::readFile(dir + "/prog"), "old");
  EXPECT_EQ(qmtest::listDir(dir), Names{"prog"});
}

}  // namespace
}  // namespace quillmarsh
