#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace quillmarsh {

// The argument list a restarted process receives after argument zero.
inline constexpr std::string_view kRestartFlag = "-graceful";

// Writes the line "[restart]  <argument_zero> [-graceful]", then starts
// `program` (a path; no search-path lookup, no shell) with the argument list
// {argument_zero, "-graceful"}, standard input from the null device,
// standard output and error shared with this process, and this process's
// environment, working directory, process group and session. Nothing else
// is inherited: no descriptor beyond the three standard streams. Does not
// wait for the child and never collects it. A start refused with ETXTBSY
// (the file briefly open for writing elsewhere) is tried again a few times
// over at most 1.27 s. Returns the start's error, empty once the child runs;
// the line is written once, either way. Any thread may call it.
Error restart(std::string_view argument_zero, const std::string& program);

}  // namespace quillmarsh
