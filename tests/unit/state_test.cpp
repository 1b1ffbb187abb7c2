// A copy's state file, on real files, and by real processes at once.
#include "updater/trust/state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "faulty_env.hpp"
#include "support.hpp"

namespace quillmarsh {
namespace {

// A digest in hex made of one digit 64 times over, so that hex('a') and hex('b') are two different
// builds.
std::string hex(char c) { return {std::string(64, c)}; }

// Gives each test a temporary folder with two programs in it. The state folder is just a path at
// first: the first save has to make it, and a load before that finds no state.
class StateFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qmtest::writeFile(program_, "a program", 0755);
    qmtest::writeFile(t_ / "other", "another copy", 0755);
  }

  qmtest::TempDir t_;  // first: the paths below are in it
  std::string folder_ = t_ / "state/quillmarsh";
  std::string program_ = t_ / "prog";
};

TEST_F(StateFileTest, KeepsWhatItIsGivenAndMergesWhatIsThere) {
  const StateFile state(folder_, program_);
  ASSERT_TRUE(state.enabled());
  CopyMemory got;
  EXPECT_TRUE(state.load(&got).ok()) << "no folder yet is no state";
  EXPECT_EQ(got.highest_serial, 0u);

  // In order: the serial, its expiry, and the rolled-back builds as version and digest. got
  // receives the memory as merged with what was stored.
  ASSERT_TRUE(state.save({7, 4070908800, {{"1.3.0", hex('a')}}}, &got).ok());
  EXPECT_EQ(got.highest_serial, 7u);
  // A lower serial keeps the higher one and its expiry; a build rolled
  // back joins the others.
  ASSERT_TRUE(state.save({6, 1, {{"1.4.0", hex('b')}}}, &got).ok());
  CopyMemory loaded;
  ASSERT_TRUE(state.load(&loaded).ok());
  EXPECT_EQ(loaded.highest_serial, 7u);
  EXPECT_EQ(loaded.expires, 4070908800);
  ASSERT_EQ(loaded.rolled_back.size(), 2u);
  EXPECT_EQ(loaded.rolled_back[0].version, "1.3.0");
  EXPECT_TRUE(loaded.rolledBack(hex('B'))) << "either case";
  EXPECT_FALSE(loaded.rolledBack(hex('c')));

  // Mode 0600 in a folder of 0700, with nothing left beside the file.
  EXPECT_EQ(qmtest::fileMode(state.path()), 0600u);
  EXPECT_EQ(qmtest::fileMode(folder_), 0700u);
  // The name without the folder and its slash, hence the + 1. The lock outlasts the save, so the
  // folder holds exactly these two, and a staged file left behind would show as a third.
  const std::string name = state.path().substr(folder_.size() + 1);
  EXPECT_EQ(qmtest::listDir(folder_), (std::vector<std::string>{name, name + ".lock"}));
  // Named by the resolved path: another spelling of it is the same copy.
  EXPECT_EQ(StateFile(folder_ + "/", t_ / "./prog").path(), state.path());
  EXPECT_NE(StateFile(folder_, t_ / "other").path(), state.path());
  EXPECT_FALSE(StateFile("", program_).enabled()) << "an empty folder is no state";
  EXPECT_FALSE(StateFile(folder_, "").enabled()) << "no program, no state";
}

TEST_F(StateFileTest, RemembersOnlyTheNewestRolledBackBuilds) {
  const StateFile state(folder_, program_);
  for (size_t i = 0; i < kMaxRolledBack + 3; ++i) {
    // A digest of its own for each build: zeros with one 'f' that moves along, so that no two
    // saves are the same build. This needs kMaxRolledBack + 3 to be at most 64, the length of the
    // digest.
    std::string sha = hex('0');
    sha[i] = 'f';
    ASSERT_TRUE(state.save({i, 0, {{"1.0." + std::to_string(i), sha}}}, nullptr).ok()) << i;
  }
  CopyMemory loaded;
  ASSERT_TRUE(state.load(&loaded).ok());
  // There were kMaxRolledBack + 3 saves, numbered from 0, and the list keeps their order: 1.0.0 to
  // 1.0.2 are gone, and the last is numbered kMaxRolledBack + 2.
  ASSERT_EQ(loaded.rolled_back.size(), kMaxRolledBack);
  EXPECT_EQ(loaded.rolled_back.front().version, "1.0.3") << "the oldest three dropped";
  EXPECT_EQ(loaded.rolled_back.back().version, "1.0." + std::to_string(kMaxRolledBack + 2));
  // A file with a full list has to stay within kStateCap, so the number of builds kept and the cap
  // must be changed with each other in mind.
  EXPECT_LE(qmtest::readFile(state.path()).size(), kStateCap);
}

// Whatever lies at the state file's place, it is read as empty and said
// why, and the next save puts a good file there, following no link.
TEST_F(StateFileTest, AFileItCannotUseIsEmptyAndReplaced) {
  struct Case {
    const char* name;
    const char* content;  // the bytes at the file's place; null: as `make` leaves it
    ErrorKind kind;
    int code;
    bool saves = true;      // the next save replaces it
    const char* says = "";  // what the refusal names
  };
  const int malformed = static_cast<int>(Mismatch::kMalformed);
  // The serial 9007199254740992 is 2^53, the first value past the limit. The folder is the one
  // case that a save does not replace: rename does not put a plain file in a directory's place.
  const Case cases[] = {
      {"garbage", "\x01\x02garbage", ErrorKind::kVerification, malformed},
      {"empty", "", ErrorKind::kVerification, malformed},
      {"another program's JSON", R"({"serial": 9})", ErrorKind::kVerification, malformed},
      {"a negative serial",
       R"({"quillmarsh-state": 1, "program": "@", "serial": -1, "expires": 0, "rolled_back": []})",
       ErrorKind::kVerification, malformed},
      {"a serial no manifest may carry",
       R"({"quillmarsh-state": 1, "program": "@", "serial": 9007199254740992, "expires": 0, "rolled_back": []})",
       ErrorKind::kVerification, malformed, true, "holds serial 9007199254740992, above 2^53-1"},
      {"a rolled-back build that is not one",
       R"({"quillmarsh-state": 1, "program": "@", "serial": 1, "expires": 0, "rolled_back": [{"version": "1"}]})",
       ErrorKind::kVerification, malformed},
      {"another copy's", R"({"quillmarsh-state": 1, "program": "/elsewhere", "serial": 9, "expires": 0,
                            "rolled_back": []})",
       ErrorKind::kVerification, malformed},
      {"oversized", nullptr, ErrorKind::kVerification, malformed},
      {"a link to another copy's state", nullptr, ErrorKind::kSystem, ELOOP},
      {"a folder", nullptr, ErrorKind::kSystem, EINVAL, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder for each case, numbered by its place in the array, so that no case finds what an
    // earlier one left.
    const std::string sub = folder_ + "-" + std::to_string(&c - cases);
    const StateFile state(sub, program_);
    // The folder must have a mode that a load accepts, so a save makes it; its file is then
    // removed to leave the place free for the case's own.
    ASSERT_TRUE(state.save({1, 0, {}}, nullptr).ok());  // makes the folder
    ASSERT_EQ(::unlink(state.path().c_str()), 0);
    const std::string other = sub + "/elsewhere.json";
    std::string content = c.content == nullptr ? "" : c.content;
    // "@": this copy's program, so that only what the case is about is wrong.
    char resolved[PATH_MAX];
    // The state names its program by the resolved path. If the temporary folder is reached through
    // a link, the plain path would differ, and the case would be refused as another copy's instead
    // of for its own reason.
    ASSERT_NE(::realpath(program_.c_str(), resolved), nullptr);
    if (size_t at = content.find('@'); at != std::string::npos) content.replace(at, 1, resolved);
    const std::string other_state =
        R"({"quillmarsh-state": 1, "program": "/other", "serial": 9, "expires": 0, "rolled_back": []})";
    if (std::string(c.name) == "oversized") {
      content = R"({"quillmarsh-state": 1, "program": ")" + state.path() +
                R"(", "serial": 1, "expires": 0, "rolled_back": [], "pad": ")" + std::string(kStateCap, ' ') +
                "\"}";
      qmtest::writeFile(state.path(), content, 0600);
    } else if (std::string(c.name).find("link") != std::string::npos) {
      qmtest::writeFile(other, other_state, 0600);
      ASSERT_EQ(::symlink(other.c_str(), state.path().c_str()), 0);
    } else if (std::string(c.name) == "a folder") {
      ASSERT_EQ(::mkdir(state.path().c_str(), 0700), 0);
    } else {
      qmtest::writeFile(state.path(), content, 0600);
    }
    // Filled beforehand, so that a load that fails without clearing its output is noticed: both
    // serial 5 and the build must be gone.
    CopyMemory got{5, 5, {{"1.0.0", hex('a')}}};
    const Error e = state.load(&got);
    EXPECT_EQ(e.kind(), c.kind) << e.toString();
    EXPECT_EQ(e.code(), c.code) << e.toString();
    EXPECT_NE(e.toString().find(c.says), std::string::npos) << e.toString();
    EXPECT_EQ(got.highest_serial, 0u) << "treated as empty";
    EXPECT_TRUE(got.rolled_back.empty());

    // The unusable file must add nothing to the merge. A higher stored serial would win over a
    // lower one, so the 3 loaded below shows that the 9 in another copy's state, or behind the
    // link, was not taken.
    const Error saved = state.save({3, 0, {}}, &got);
    EXPECT_EQ(saved.ok(), c.saves) << saved.toString();
    if (!c.saves) continue;
    ASSERT_TRUE(state.load(&got).ok());
    EXPECT_EQ(got.highest_serial, 3u);
    struct stat st;
    // lstat looks at the name itself; stat would follow a link that was still there and report a
    // regular file all the same.
    ASSERT_EQ(::lstat(state.path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "the link itself is replaced";
    if (std::string(c.name).find("link") != std::string::npos) {
      EXPECT_EQ(qmtest::readFile(other), other_state) << "what the link named is untouched";
    }
  }
}

TEST_F(StateFileTest, AFolderThatCannotBeMadeOrIsAnotherUsersIsSaidSo) {
  qmtest::writeFile(t_ / "a-file", "in the way");
  // The path runs through a plain file, so the system answers ENOTDIR for whatever lies beneath
  // it. A folder that does not exist yet is no state and no error, but this one is reported by
  // load and save alike.
  const StateFile blocked(t_ / "a-file/quillmarsh", program_);
  CopyMemory got;
  EXPECT_EQ(blocked.load(&got).code(), ENOTDIR) << "read";
  const Error e = blocked.save({1, 0, {}}, &got);
  EXPECT_EQ(e.kind(), ErrorKind::kSystem) << e.toString();
  EXPECT_EQ(e.code(), ENOTDIR) << e.toString();
  EXPECT_EQ(got.highest_serial, 1u) << "what was to be saved is still at hand";

  // A link planted at the folder's place is not followed either.
  ASSERT_EQ(::mkdir((t_ / "elsewhere").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((t_ / "elsewhere").c_str(), (t_ / "linked").c_str()), 0);
  const StateFile linked(t_ / "linked", program_);
  const Error through_link = linked.save({1, 0, {}}, nullptr);
  // An open with O_NOFOLLOW reports a link as ELOOP, but Linux says ENOTDIR when O_DIRECTORY is
  // asked for too. Either code means that the link was not followed, which the empty folder below
  // confirms.
  EXPECT_TRUE(through_link.code() == ELOOP || through_link.code() == ENOTDIR) << through_link.toString();
  EXPECT_TRUE(qmtest::listDir(t_ / "elsewhere").empty());

  // A relative path would name another folder whenever the working directory changed. It is
  // refused as such, with a kind of its own, not tried and reported as a system error.
  const StateFile relative("state", program_);
  EXPECT_EQ(relative.load(&got).kind(), ErrorKind::kRefused);
  EXPECT_EQ(relative.save({}, nullptr).kind(), ErrorKind::kRefused);
  // The state file is named by the program's resolved path, so where the program does not exist
  // there is no name to save under.
  const StateFile gone(folder_, t_ / "no-such-program");
  EXPECT_EQ(gone.save({}, nullptr).code(), ENOENT) << "a program that cannot be resolved";
}

// A folder that others may write, or a lock that is not a plain file of
// the user's, is refused and nothing is written; it is said why.
TEST_F(StateFileTest, AFolderOthersMayWriteOrALockNotTheUsersIsRefused) {
  struct Case {
    const char* name;
    mode_t folder;     // the folder's mode
    const char* lock;  // what lies at the lock's place: "link", "fifo", "another user's"; null: nothing
    int code;
    // True where the folder's mode is wrong, which stops load and save alike. A bad lock stops the
    // save alone: the load still reads the state beside it.
    bool load_refused;
  };
  // The sticky bit of 01733 keeps others from removing files that are not theirs, but not from
  // making new ones, so that folder is refused like the other two.
  const Case cases[] = {
      {"a folder all may write", 0777, nullptr, EPERM, true},
      {"a folder its group may write", 0770, nullptr, EPERM, true},
      {"a folder others may write, sticky", 01733, nullptr, EPERM, true},
      {"a lock that is a link", 0700, "link", ELOOP, false},
      {"a lock that is a FIFO", 0700, "fifo", EINVAL, false},
      {"another user's lock", 0700, "another user's", EPERM, false},
  };
  const std::string elsewhere = t_ / "elsewhere";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sub = folder_ + "-" + std::to_string(&c - cases);
    const StateFile state(sub, program_);
    ASSERT_TRUE(state.save({1, 0, {}}, nullptr).ok()) << "makes the folder and the file";
    const std::string lock = state.path() + ".lock";
    // The save left a lock of its own; it goes, so that the case can put something else in its
    // place, or nothing. The state file stays, with the serial 1 that is looked for at the end.
    ASSERT_EQ(::unlink(lock.c_str()), 0);
    if (c.lock != nullptr && std::string(c.lock) == "link") {
      qmtest::writeFile(elsewhere, "not a lock", 0600);
      ASSERT_EQ(::symlink(elsewhere.c_str(), lock.c_str()), 0);
    } else if (c.lock != nullptr && std::string(c.lock) == "fifo") {
      ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
    } else if (c.lock != nullptr) {
      if (::geteuid() != 0) {
        std::printf("SKIP %s: only root can give a file to another user here\n", c.name);
        continue;
      }
      qmtest::writeFile(lock, "", 0600);
      ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0);
    }
    // Changed after the save and the lock's setup, which need the folder as it was made. chmod
    // sets these bits as given, whereas a mode passed to mkdir would be cut down by the umask.
    ASSERT_EQ(::chmod(sub.c_str(), c.folder), 0);

    CopyMemory got;
    const Error loaded = state.load(&got);
    if (c.load_refused) {
      EXPECT_EQ(loaded.code(), c.code) << loaded.toString();
      EXPECT_EQ(got.highest_serial, 0u) << "nothing taken from it";
    } else {
      EXPECT_TRUE(loaded.ok()) << "the state itself reads: " << loaded.toString();
    }
    const Error saved = state.save({9, 0, {}}, &got);
    EXPECT_EQ(saved.kind(), ErrorKind::kSystem) << saved.toString();
    EXPECT_EQ(saved.code(), c.code) << saved.toString();
    EXPECT_EQ(got.highest_serial, 9u) << "what was to be saved is still at hand";
    // Put back before the last load, which would otherwise refuse the folder and could not show
    // that serial 1 is still what is stored.
    ASSERT_EQ(::chmod(sub.c_str(), 0700), 0);
    EXPECT_TRUE(state.load(&got).ok());
    EXPECT_EQ(got.highest_serial, 1u) << "nothing written";
    if (c.lock != nullptr && std::string(c.lock) == "link") {
      EXPECT_EQ(qmtest::readFile(elsewhere), "not a lock") << "what the link named is untouched";
    }
  }
}

// A lock that another process holds is waited out for kStateLockWait on
// the caller's clock, then the save fails; a stop ends the wait at once.
TEST_F(StateFileTest, ALockHeldElsewhereIsWaitedForWithinItsBound) {
  const StateFile state(folder_, program_);
  ASSERT_TRUE(state.save({1, 0, {}}, nullptr).ok());
  {
    // The holder has to be another process: fcntl locks do not conflict within one process, so a
    // lock taken here would not hold the save up.
    const qmtest::LockHolder holder(state.path() + ".lock");
    ASSERT_TRUE(holder.held());
    // This clock jumps to the deadline of a wait instead of sleeping, so the whole bound passes in
    // almost no real time and can be compared exactly.
    qmtest::FakeClock clock;
    CopyMemory got;
    const Error waited = state.save({2, 0, {}}, &got, clock);
    EXPECT_EQ(waited.kind(), ErrorKind::kSystem) << waited.toString();
    // POSIX allows either code for a lock that another process holds.
    EXPECT_TRUE(waited.code() == EAGAIN || waited.code() == EACCES) << waited.toString();
    EXPECT_EQ(clock.elapsed(), std::to_string(kStateLockWait.count()) + "s")
        << "waited out its bound, no more";
    EXPECT_EQ(got.highest_serial, 2u);

    CycleSignal signal;
    // Waits are numbered from 0, so the stop comes in the fourth. The three before it may move the
    // clock, but elapsed gives whole seconds, so "0s" means that they came to less than one.
    qmtest::FakeClock stopping([](int wait, Wakeup& sig, qmtest::FakeClock&) {
      if (wait == 3) sig.requestStop();
    });
    const Error stopped = state.save({3, 0, {}}, nullptr, stopping, &signal);
    EXPECT_EQ(stopped.kind(), ErrorKind::kCancelled) << stopped.toString();
    EXPECT_EQ(stopping.elapsed(), "0s") << "a stop ends the wait";
  }
  CopyMemory got;
  ASSERT_TRUE(state.load(&got).ok());
  EXPECT_EQ(got.highest_serial, 1u) << "neither save that waited wrote";
  // The holder's destructor ran at the end of the block above and waited for its process to end,
  // so the lock is free by now.
  ASSERT_TRUE(state.save({4, 0, {}}, &got).ok()) << "let go: taken at once";
  EXPECT_EQ(got.highest_serial, 4u);
}

// Copies of one file in processes of their own, each remembering builds
// of its own as fast as it can: none is lost, and the file always reads.
TEST_F(StateFileTest, CopiesSavingAtOnceLoseNothing) {
  constexpr int kCopies = 4;
  // The copies share the list's room, so that all their builds fit in it together. With more, the
  // oldest would be dropped by rule, and a missing build would no longer mean a lost save.
  constexpr int kEach = kMaxRolledBack / kCopies;
  const StateFile state(folder_, program_);
  // Makes the folder and the files before the forks, so that the copies compete over saving alone.
  ASSERT_TRUE(state.save({}, nullptr).ok());
  std::vector<pid_t> children;
  for (int copy = 0; copy < kCopies; ++copy) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // A gtest failure noted in a child would be lost with it, so failures are counted, two at
      // most for each round, and handed to the parent as the exit status.
      int bad = 0;
      for (int i = 0; i < kEach; ++i) {
        std::string sha = hex('f');
        // The first digit is the copy and the second the round, so copy 2 in round 3 saves a
        // digest that begins "23ff". No two builds are alike as long as kEach is at most 16, the
        // number of hex digits.
        sha[0] = static_cast<char>('0' + copy);
        sha[1] = "0123456789abcdef"[i];
        CopyMemory seen;
        // The serials run from 0 to kCopies * kEach - 1 without repeats, but are saved in no fixed
        // order between copies. The highest is there at the end only if each merge keeps the
        // larger one.
        const Error saved =
            state.save({static_cast<std::uint64_t>(copy * kEach + i), 0, {{"1.0.0", sha}}}, nullptr);
        const Error loaded = state.load(&seen);
        for (const Error* e : {&saved, &loaded}) {
          if (!e->ok()) (void)std::fprintf(stderr, "copy %d: %s\n", copy, e->toString().c_str());
          bad += e->ok() ? 0 : 1;
        }
      }
      ::_exit(bad);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "copy " << pid << " status " << status;
  }
  CopyMemory loaded;
  ASSERT_TRUE(state.load(&loaded).ok());
  EXPECT_EQ(loaded.rolled_back.size(), static_cast<size_t>(kCopies * kEach));
  EXPECT_EQ(loaded.highest_serial, static_cast<std::uint64_t>(kCopies * kEach - 1));
}

// A save that fails part way keeps what was stored whole: a full disk
// leaves the old memory, a folder's flush that fails after the rename the
// new one, and neither leaves a staged file beside it.
TEST_F(StateFileTest, ASaveThatFailsLeavesTheOldMemoryOrTheWholeNewOne) {
  struct Case {
    const char* name;
    bool disk_full;  // else the folder's flush fails
    int code;
    std::uint64_t serial;  // loaded afterwards
  } cases[] = {{"a full disk", true, ENOSPC, 7}, {"a folder's flush that fails", false, EIO, 9}};
  for (const Case& c : cases) {
    qmtest::TempDir t;
    const std::string folder = t / "state";
    // Stored without faults, so that serial 7 is the old memory which the failing save of serial 9
    // meets.
    ASSERT_TRUE(StateFile(folder, program_).save({7, 1, {}}, nullptr).ok()) << c.name;
    qmtest::FaultyEnv env;
    env.full_from_write = c.disk_full ? 1 : 0;
    env.folder_flush_fails = !c.disk_full;
    const StateFile state(folder, program_, env);
    CopyMemory merged;
    const Error e = state.save({9, 2, {}}, &merged);
    EXPECT_EQ(e.kind(), ErrorKind::kSystem) << c.name << ": " << e.toString();
    EXPECT_EQ(e.code(), c.code) << c.name << ": " << e.toString();
    EXPECT_EQ(merged.highest_serial, 9u) << c.name << ": the update, on failure";
    CopyMemory loaded;
    // Loaded through a StateFile that was not given the faulty environment, so that the result
    // shows what is on the disk.
    ASSERT_TRUE(StateFile(folder, program_).load(&loaded).ok()) << c.name;
    EXPECT_EQ(loaded.highest_serial, c.serial) << c.name;
    const std::string name = state.path().substr(folder.size() + 1);
    EXPECT_EQ(qmtest::listDir(folder), (std::vector<std::string>{name, name + ".lock"})) << c.name;
  }
}

TEST(DefaultStateFolderTest, FollowsTheSystemsConvention) {
  const char* home = std::getenv("HOME");
  const char* xdg = std::getenv("XDG_STATE_HOME");
  // Copied, because a later setenv may change what getenv returned. The pointers themselves serve
  // afterwards just to tell whether the variable was set.
  const std::string saved_home = home != nullptr ? home : "";
  const std::string saved_xdg = xdg != nullptr ? xdg : "";
  // XDG_STATE_HOME counts if it is absolute, otherwise .local/state under an absolute HOME. Where
  // neither serves, or the program's name is empty or would lead out of the folder, the result is
  // empty, which makes a StateFile that is not enabled.
  struct Case {
    const char* home;  // null: unset
    const char* xdg;
    const char* program;
    const char* want;
  } cases[] = {
      {"/home/u", nullptr, "quillmarsh", "/home/u/.local/state/quillmarsh"},
      {"/home/u", "/x/state", "quillmarsh", "/x/state/quillmarsh"},
      {"/home/u", "relative", "quillmarsh", "/home/u/.local/state/quillmarsh"},
      {nullptr, "/x/state", "app", "/x/state/app"},
      {nullptr, nullptr, "quillmarsh", ""},
      {"relative", nullptr, "quillmarsh", ""},
      {"/home/u", nullptr, "../up", ""},
      {"/home/u", nullptr, "", ""},
  };
  for (const Case& c : cases) {
    c.home != nullptr ? ::setenv("HOME", c.home, 1) : ::unsetenv("HOME");
    c.xdg != nullptr ? ::setenv("XDG_STATE_HOME", c.xdg, 1) : ::unsetenv("XDG_STATE_HOME");
    EXPECT_EQ(defaultStateFolder(c.program), c.want)
        << "HOME=" << (c.home ? c.home : "(unset)") << " XDG_STATE_HOME=" << (c.xdg ? c.xdg : "(unset)")
        << " " << c.program;
  }
  // support.cpp points XDG_STATE_HOME at a folder of this process's. Left changed, it would send
  // the state of later tests somewhere else, perhaps to the user's own folder.
  home != nullptr ? ::setenv("HOME", saved_home.c_str(), 1) : ::unsetenv("HOME");
  xdg != nullptr ? ::setenv("XDG_STATE_HOME", saved_xdg.c_str(), 1) : ::unsetenv("XDG_STATE_HOME");
}

}  // namespace
}  // namespace quillmarsh
