#pragma once

// The file an update replaces, as the updater finds it once, when it
// starts: argument zero against the working directory and $PATH of that
// moment, never again from a later working directory.

#include <string>

#include "quillmarsh/error.hpp"
#include "updater/install/tree_stage.hpp"

namespace quillmarsh {

struct ProgramFile {
  // Absolute: the file that starting argument zero ran when the updater
  // started. Empty when there was none to be found.
  std::string path;
  // Why there was none (findProgram's error); empty when `path` is set.
  Error found;
  // A folder copy's folder (UpdateSettings::tree_root), resolved with the
  // file; its folder empty for a one-file copy.
  TreeRoot tree;
};

// Resolves `argument_zero` with findProgram and $PATH, then against the
// working directory. Any thread; reads the environment and the working
// directory as they are now.
ProgramFile resolveProgram(const std::string& argument_zero);

}  // namespace quillmarsh
