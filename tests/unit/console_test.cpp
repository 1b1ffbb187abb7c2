/*
 * Pins the exact bytes of console lines, first as the string formatLine builds from text and list
 * operands, then as what writeLine puts on standard output.
 */
#include "program/console.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support.hpp"

namespace quillmarsh {
namespace {

TEST(ConsoleTest, FormatsOperandsAsTheProgramWritesThem) {
  const std::vector<std::string> flag{"-graceful"};
  const std::vector<std::string> two{"a", "b c"};
  const std::vector<std::string> none;
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  // One space joins operands and a newline is always added, so text already ending in one yields
  // two. A list is a single operand: "a" and "b c" become [a b c], which hides where items split.
  const Case cases[] = {
      {"banner first line", formatLine({"0.0.0-alpha.2", ", Hello World\n"}),
       "0.0.0-alpha.2 , Hello World\n\n"},
      {"banner second line", formatLine({"Pressing CTRL+C to EXIT to exit the program."}),
       "Pressing CTRL+C to EXIT to exit the program.\n"},
      {"test line", formatLine({"[test]", "0.0.0-alpha.2"}), "[test] 0.0.0-alpha.2\n"},
      {"restart line", formatLine({"[restart] ", "./quillmarsh", flag}),
       "[restart]  ./quillmarsh [-graceful]\n"},
      {"list of two", formatLine({two}), "[a b c]\n"},
      {"empty list", formatLine({"x", none}), "x []\n"},
      {"empty text keeps its separators", formatLine({"", "y", ""}), " y \n"},
      {"no operands", formatLine({}), "\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(ConsoleTest, WriteLineReachesFileDescriptorOneUnbuffered) {
  qmtest::StdoutCapture capture;
  writeLine({"[test]", "v1"});
  // Each call ends its own line, so neither operand list carries a newline.
  writeLine({"[update!!!]"});
  // No flush of any stream: the bytes must already be in the file.
  EXPECT_EQ(capture.finish(), "[test] v1\n[update!!!]\n");
}

}  // namespace
}  // namespace quillmarsh
