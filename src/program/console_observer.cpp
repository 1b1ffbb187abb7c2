/*
 * Turns update events into single console lines, progress to standard output and refusals to
 * standard error; blockedLine builds its text apart from the write, so the wording can be had
 * without printing.
 */
#include "program/console_observer.hpp"

#include <cerrno>
#include <string>

#include "program/console.hpp"

namespace quillmarsh {

void ConsoleObserver::onCheck(std::string_view running_version) { writeLine({"[test]", running_version}); }

void ConsoleObserver::onUpdateBegun(std::string_view) { writeLine({"[update!!!]"}); }

void ConsoleObserver::onRollback(std::string_view version, const Error&) {
  writeLine({"[rollback]", version});
}

void ConsoleObserver::onRestart(std::string_view argument_zero, const std::vector<std::string>& arguments) {
  // The literal's own trailing space plus formatLine's separator make two: "./q" with
  // {"-graceful"} gives "[restart]  ./q [-graceful]", and no arguments still print "[]".
  writeLine({"[restart] ", argument_zero, arguments});
}

void ConsoleObserver::onUpdateBlocked(const Release&, const Error& why) {
  writeErrorLine({blockedLine(program_, why)});
}

void ConsoleObserver::onLogForked(const Error& why) {
  writeErrorLine({program_ + ": the channel's log: " + why.what()});
}

std::string blockedLine(std::string_view program, const Error& why) {
  std::string line = std::string(program) + ": ";
  // Must precede the switch: code() holds a PackageManager here but an errno below, and detail() a
  // package name rather than a folder.
  if (why.kind() == ErrorKind::kPackageManaged) {
    return line + why.what() + " belongs to " +
           std::string(packageManagerName(static_cast<PackageManager>(why.code()))) + " package " +
           why.detail() + "; update it with the package manager";
  }
  line += "cannot update " + why.what() + ": ";
  switch (why.code()) {
    case EPERM:
      return line + "it is another user's file in the sticky folder " + why.detail();
    case EROFS:
      return line + "its folder " + why.detail() + " is on a read-only file system";
    // Any other errno, EACCES for one, reads as missing write permission.
    default:
      return line + "this user cannot write its folder " + why.detail();
  }
}

}  // namespace quillmarsh
