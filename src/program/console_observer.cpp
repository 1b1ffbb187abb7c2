/*
 * Turns the updater's callbacks into console lines by passing a fixed tag, with any values shown,
 * to writeLine.
 */
#include "program/console_observer.hpp"

#include "program/console.hpp"

namespace quillmarsh {

void ConsoleObserver::onCheck(std::string_view running_version) { writeLine({"[test]", running_version}); }

void ConsoleObserver::onUpdateBegun(std::string_view) { writeLine({"[update!!!]"}); }

void ConsoleObserver::onRollback(std::string_view version, const Error&) {
  writeLine({"[rollback]", version});
}

void ConsoleObserver::onRestart(std::string_view argument_zero, const std::vector<std::string>& arguments) {
  // The tag's own trailing space and formatLine's separator make two spaces.
  writeLine({"[restart] ", argument_zero, arguments});
}

}  // namespace quillmarsh
