// The Env in force on a thread, and the durable write through it.
#include "base/env.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "base/durable.hpp"
#include "faulty_env.hpp"
#include "support.hpp"

namespace quillmarsh {
namespace {

using Names = std::vector<std::string>;

// A scope puts its Env in force on its own thread alone, and the one
// before it is back once it ends.
TEST(EnvTest, AScopeHoldsOnItsOwnThreadUntilItEnds) {
  qmtest::FaultyEnv outer;
  qmtest::FaultyEnv inner;
  EXPECT_EQ(&currentEnv(), &realEnv()) << "none in force";
  {
    const EnvScope a(outer);
    EXPECT_EQ(&currentEnv(), &outer);
    {
      const EnvScope b(inner);
      EXPECT_EQ(&currentEnv(), &inner);
      Env* other = nullptr;
      std::thread([&other] { other = &currentEnv(); }).join();
      EXPECT_EQ(other, &realEnv()) << "another thread's";
    }
    EXPECT_EQ(&currentEnv(), &outer) << "back to the outer one";
  }
  EXPECT_EQ(&currentEnv(), &realEnv()) << "back to the system's";
}

// The whole new content or the old, whichever call fails; nothing staged
// left beside it but where the rename was made.
TEST(EnvTest, AFileWrittenDurablyIsWholeOrAsItWas) {
  struct Case {
    const char* name;
    int full_from_write;  // FaultyEnv's
    bool flush_fails;
    int code;           // the error's errno; 0: success
    const char* after;  // the file's content afterwards
  } cases[] = {
      {"written", 0, false, 0, "new content\n"},
      {"a full disk", 1, false, ENOSPC, "old\n"},
      {"a folder's flush that fails after the rename", 0, true, EIO, "new content\n"},
  };
  for (const Case& c : cases) {
    qmtest::TempDir t;
    qmtest::writeFile(t / "state.json", "old\n", 0600);
    const UniqueFd dir(::open(t.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir.valid());
    qmtest::FaultyEnv env;
    env.full_from_write = c.full_from_write;
    env.folder_flush_fails = c.flush_fails;
    const Error e = writeFileDurably(env, dir.get(), "state.json", "new content\n", 0600, t.path());
    EXPECT_EQ(e.code(), c.code) << c.name << ": " << e.toString();
    EXPECT_EQ(qmtest::readFile(t / "state.json"), c.after) << c.name;
    EXPECT_EQ(qmtest::fileMode(t / "state.json") & 07777, 0600u) << c.name;
    EXPECT_EQ(qmtest::listDir(t.path()), Names{"state.json"}) << c.name;
    EXPECT_EQ(env.failed_flushes.load(), c.flush_fails ? 1 : 0) << c.name;
  }
}

}  // namespace
}  // namespace quillmarsh
