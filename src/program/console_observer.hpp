#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillmarsh/updater.hpp"

namespace quillmarsh {

// The program's console: "[test] <version>" for every check, "[update!!!]"
// when an attempt begins, and "[restart]  <argument zero> [-graceful]"
// before the start is tried, and "[rollback] <version>" when a release on
// probation was rolled back, each one line on standard output through
// writeLine; and, once for each new answer, one line on standard error
// when the program may not replace its file (blockedLine), and when the
// channel's log shrank or forked ("PROGRAM: the channel's log: " and
// why). Other failures,
// and the start's result, write nothing. Holds no state but the program's
// name; any thread may use it.
class ConsoleObserver : public UpdateObserver {
 public:
  // `program` begins the line on standard error.
  explicit ConsoleObserver(std::string program = "quillmarsh") : program_(std::move(program)) {}

  void onCheck(std::string_view running_version) override;
  void onUpdateBegun(std::string_view target_version) override;
  void onRestart(std::string_view argument_zero, const std::vector<std::string>& arguments) override;
  void onRollback(std::string_view version, const Error& why) override;
  void onUpdateBlocked(const Release& release, const Error& why) override;
  void onLogForked(const Error& why) override;

 private:
  std::string program_;
};

// What the program says, without its newline, when it may not replace its
// file: "PROGRAM: FILE belongs to MANAGER package NAME; update it with the
// package manager" (kPackageManaged), or "PROGRAM: cannot update FILE: "
// and the cause, naming its folder (kNotReplaceable).
std::string blockedLine(std::string_view program, const Error& why);

}  // namespace quillmarsh
