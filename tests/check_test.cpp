/*
 * Tests two small decisions made before an update: whether the running version differs from the
 * target, and which file a program name stands for. The version check is a pure comparison of
 * strings. The lookup runs against a temporary directory tree, with the search path passed as an
 * argument and the working directory changed for the length of the test.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include "quillmarsh/updater.hpp"
#include "support.hpp"

namespace quillmarsh {
namespace {

// Only equality counts here, not precedence: going from 1.10.0 to 1.9.0 is a difference like any
// other, and so is a change of case or a trailing space.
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
  // The rows that expect "./prog" need a working directory that holds an executable prog.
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
    // In the first row c/prog is a directory and a/prog is not executable, so the search goes on
    // to b/prog. When nothing is left, the code is ENOENT, even if a file that cannot be run was
    // passed over.
    if (c.want.empty()) {
      EXPECT_FALSE(err.ok()) << c.name << " on '" << c.path << "' found " << got;
      EXPECT_EQ(err.code(), ENOENT) << c.name << " on '" << c.path << "'";
    } else {
      EXPECT_TRUE(err.ok()) << c.name << " on '" << c.path << "': " << err.ToString();
      EXPECT_EQ(got, c.want) << c.name << " on '" << c.path << "'";
    }
  }
  // The working directory belongs to the whole process, so it is put back for later tests. The
  // loop uses EXPECT and not ASSERT, so a failing row cannot return before this line.
  ASSERT_EQ(::chdir(cwd), 0);
}

}  // namespace
}  // namespace quillmarsh
