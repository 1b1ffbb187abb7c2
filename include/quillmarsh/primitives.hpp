#pragma once

// Needs C++17 or later: an older standard is refused here, once, before
// anything it could not read.
#if __cplusplus < 201703L
#ifndef QUILLMARSH_REFUSED_STANDARD
#define QUILLMARSH_REFUSED_STANDARD
#error "quillmarsh needs C++17 or later: compile with -std=c++17 or newer"
#endif
#else

// The primitives the Updater is made of, for a program that drives its own
// update: fetch a pinned build over a file, start the program again, find
// the file a name runs, and, in a build on probation, say it is healthy.
// Part of quillmarsh/updater.hpp; include that.

#include <string>
#include <string_view>

#include "quillmarsh/error.hpp"
#include "quillmarsh/observer.hpp"
#include "quillmarsh/types.hpp"

namespace quillmarsh {

// Fetches `url` with an HTTP/1.1 GET (redirects to http or https followed, at
// most ten; gzip accepted and decoded; proxy from the environment, never for
// the local machine) and, once the decoded body has exactly `target.size`
// bytes and the digest `target.sha256`, makes it the content of
// `filepath`: written beside it, flushed, and renamed over it, with its mode
// and, where the process may, its owner kept; symbolic links are followed and
// kept. The status code is not looked at; only the bytes decide.
//
// Memory stays constant whatever the body; a body that passes the pinned
// size is cut off at once. On any failure (no response, a wrong, short or
// long body, a stall or a trickle, a file that cannot be written, a file
// that another writer changed meanwhile: ESTALE) `filepath` is left as it
// was and nothing is left beside it; but a flush of its folder that fails
// after the rename is returned (kSystem) with the new content in place. The
// error's kind says what failed: kRefused without a pin, kHttpClient for
// the request, kVerification (with its Mismatch) for the bytes, kSystem for
// the file, kCrypto for the digest's library, kNotFound for a missing
// library.
// Blocks for the whole transfer. Any thread may call it; calls share
// nothing but the loaded libraries.
Error downloadFile(std::string_view url, const std::string& filepath, const TargetBuild& target,
                   const TransferLimits& limits = {});

// The argument a restarted process receives after argument zero.
inline constexpr std::string_view kRestartFlag = "-graceful";

// Reports onRestart to `observer` (null: to nobody), then starts `program` (a path; no search-path lookup, no
// shell) with the arguments {argument_zero, "-graceful"}, standard input from the null device, standard
// output and error shared with this process, and this process's environment, working directory, process group
// and session; no other descriptor of the program's own is inherited. A start refused with ETXTBSY (the file
// briefly open for writing elsewhere) is tried again over at most 1.27 s. Does not wait for the child and
// never collects it. Reports onStarted and returns the start's error, empty once the child runs. Any thread
// may call it; `observer` is borrowed for the call.
Error restart(std::string_view argument_zero, const std::string& program, UpdateObserver* observer = nullptr);

// The file that starting `argument_zero` runs: the name itself when it holds
// a slash, otherwise the first executable regular file of that name in the
// directories of `search_path` (colon-separated; an empty entry is the
// working directory; null means the system's default path), as execvp looks
// it up, into *out (null: only whether there is one). Fails with ENOENT when
// there is none. Any thread may call it.
Error findProgram(std::string_view argument_zero, const char* search_path, std::string* out);

// Where `program`'s per-user state lies by this system's convention:
// $XDG_STATE_HOME/PROGRAM (else ~/.local/state/PROGRAM) on Linux,
// ~/Library/Application Support/PROGRAM on macOS. Empty when the home
// folder is not known ($HOME unset or not absolute), or `program` is not a
// plain name. Reads the environment; any thread.
std::string defaultStateFolder(std::string_view program);

// Tells the process that restarted this one, when it keeps this build on
// probation, that this build is healthy: for a program whose settings say
// HealthPoint::kConfirmedByProgram, to call once its own start-up is done.
// Returns once that process has made this build the program's file, or
// after at most 10 s; never raises SIGPIPE, whatever the program's
// disposition of it, also when that process is gone. Does nothing in a
// process started otherwise, or when called again. Any thread.
//
// What a build on probation must leave alone: descriptor 3 and the
// variables QUILLMARSH_HEALTH_FD and QUILLMARSH_STAGED, which the library
// takes before main (the descriptor then close-on-exec, the variables
// dropped, so that nothing it starts inherits them), and in a build
// restarted by exec the variable QUILLMARSH_EXEC_PROBATION, which
// Updater::start or updateTest takes; and, until it is committed, its
// process group, which is its own (not by exec), so that a rollback ends
// what it started in that group (a process that starts a session of its
// own, setsid, leaves it and is not ended). Once committed it joins its
// parent's process group again. A build whose parent ends before
// committing it, however (a signal, a hang-up, the OOM killer), never
// replaces the program's file: it removes its staged file and ends, with
// its group (SIGKILL), at once; on Linux the system ends it too if it never
// took its channel. Once committed it outlives its parent. A build on
// probation that commits a release of its own (an update of an update)
// ends itself once that one is committed, with SIGTERM, so that a copy is
// at most the process the user started and its current release; the
// process the user started collects its release when it ends.
void confirmHealthy();

}  // namespace quillmarsh

#endif  // C++17 or later
