#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "quillmarsh/updater.hpp"

namespace quillmarsh {

// The program's console: "[test] <version>" for every check, "[update!!!]"
// when an attempt begins, and "[restart]  <argument zero> [-graceful]"
// before the start is tried, and "[rollback] <version>" when a release on
// probation was rolled back, each one line on standard output through
// writeLine. Failures, and the start's result, write nothing. Holds no
// state; any thread may use it.
class ConsoleObserver : public UpdateObserver {
 public:
  void onCheck(std::string_view running_version) override;
  void onUpdateBegun(std::string_view target_version) override;
  void onRestart(std::string_view argument_zero, const std::vector<std::string>& arguments) override;
  void onRollback(std::string_view version, const Error& why) override;
};

}  // namespace quillmarsh
