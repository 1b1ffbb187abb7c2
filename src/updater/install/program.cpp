/*
 * Turns argument zero into an absolute path: findProgram looks it up, possibly giving a relative
 * result, and resolveProgram puts the working directory in front, leaving either a path or an
 * error.
 */
#include "updater/install/program.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <utility>

#include "quillmarsh/primitives.hpp"

namespace quillmarsh {
namespace {

// The regular-file test rules out directories, which can pass the X_OK check too.
bool isExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

Error findProgram(std::string_view argument_zero, const char* search_path, std::string* out) {
  if (argument_zero.empty()) return Error::posix("find program", ENOENT);
  // A name with a slash skips the search and succeeds unchecked, even when no such file exists.
  if (argument_zero.find('/') != std::string_view::npos) {
    if (out != nullptr) *out = std::string(argument_zero);
    return {};
  }
  std::string dirs = search_path != nullptr ? search_path : "/bin:/usr/bin";
  size_t start = 0;
  // With <=, an empty last entry still counts: "/bin:" gives "/bin", then at start 5 an empty
  // entry, searched as ".".
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + std::string(argument_zero);
    if (isExecutableFile(candidate)) {
      if (out != nullptr) *out = std::move(candidate);
      return {};
    }
    start = end + 1;
  }
  return Error::posix("find " + std::string(argument_zero) + " on the search path", ENOENT);
}

ProgramFile resolveProgram(const std::string& argument_zero) {
  ProgramFile file;
  file.found = findProgram(argument_zero, std::getenv("PATH"), &file.path);
  if (!file.found.ok()) {
    file.path.clear();
    return file;
  }
  // Never empty here, as findProgram refuses an empty name; "./app" in /srv becomes "/srv/./app".
  if (file.path[0] != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) {
      file.found = Error::fromErrno("find the working directory");
      file.path.clear();
      return file;
    }
    file.path = std::string(cwd) + "/" + file.path;
  }
  return file;
}

}  // namespace quillmarsh
