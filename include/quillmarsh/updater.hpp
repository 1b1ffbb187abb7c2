#pragma once

// quillmarsh: a program that keeps itself current. The one header a program
// includes (it includes the others of quillmarsh/: error.hpp, types.hpp,
// observer.hpp, version.hpp and channel.hpp); link the CMake target
// quillmarsh::quillmarsh (pkg-config: quillmarsh). libcurl, libcrypto where
// SHA-256 and signatures come from it (Linux), Security.framework on macOS,
// and libzstd where patches are applied (Linux) are loaded when first
// needed: a program that never updates never maps them, and these headers
// need none of theirs.
//
// Nothing here throws, and nothing here prints: what happens is reported to
// an UpdateObserver that the caller passes, and every call that can fail
// returns a quillmarsh::Error, empty on success.
//
// Naming: types are UpperCamelCase; functions, methods and members' accessors
// lowerCamelCase (downloadFile, updateTest, Error::toString); constants kName.
// An output parameter is a pointer, checked: null where the header says the
// result may be left unread.
//
// Needs C++17 or later; the library itself is built as C++20.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillmarsh/channel.hpp"
#include "quillmarsh/error.hpp"
#include "quillmarsh/observer.hpp"
#include "quillmarsh/types.hpp"
#include "quillmarsh/version.hpp"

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

// Whether a release the cycle would take is fetched at once, or first
// offered to the program (onUpdateAvailable), which installs it when it
// chooses (Updater::install).
enum class Install { kAtOnce, kWhenAsked };

// What the check cycle works with; the program fills it from wherever it
// keeps its settings. It sets `target` or `channel`, not both.
struct UpdateSettings {
  std::string running_version;  // this build's own version
  std::chrono::milliseconds period{std::chrono::seconds(5)};
  TransferLimits limits;
  // Hears every event of the cycle; shared, so that a detached cycle keeps
  // it alive. Null: nothing is reported, and nothing is printed.
  std::shared_ptr<UpdateObserver> observer;
  // A pinned target (its version set): updated to while the versions
  // differ, byte for byte; then its url, sha256 and size are required.
  Release target;
  // A channel (its url set): the target is the accepted manifest's build,
  // and only a newer version is updated to.
  ChannelSettings channel;
  // With a channel: how long a restarted build has to reach its health
  // point. On probation a release is started from its file staged beside
  // the program's, in a process group of its own, and renamed over the
  // program's file only once it has reached its health point; otherwise it
  // is ended with what it started and its file removed. A program that
  // wants none sets zero: the download is then renamed over the file before
  // the restart, as a pinned target's always is.
  std::chrono::seconds probation{30};
  // With a channel and probation: when a probation ends, this copy tells
  // the channel's host how, with one GET of health/<version>/ok or
  // health/<version>/rolled-back beside the manifest (resolved against the
  // address the manifest came from). It carries nothing that tells copies
  // apart (no query, no cookie, none of `headers`), is never tried again,
  // and is over within 3 s; a 404 is the usual answer. The publisher's
  // watcher counts them in the host's access log, to halt a release that
  // copies roll back. False: no report.
  bool health_reports = true;
  // Where a build of this program started on probation reaches its health
  // point: at its first check cycle (the default), or when the program
  // calls confirmHealthy, once its own start-up is done.
  enum class HealthPoint { kFirstCycle, kConfirmedByProgram };
  HealthPoint health_point = HealthPoint::kFirstCycle;
  // With a channel: an absolute folder where this copy keeps what it must
  // not forget across a restart (the highest serial it accepted, that
  // manifest's expiry, and the builds it rolled back), in a file of its
  // own named by the program file's resolved path; made, mode 0700, when
  // missing. Unset (the default): defaultStateFolder(channel.program), the
  // system's usual place; where that is not known ($HOME unset), the copy
  // keeps none and says so once (onStateIgnored). An empty string opts
  // out: no state, so that a restart forgets all of it, and an older
  // signed manifest or a build rolled back is taken again after one. A
  // folder its group or others may write, or a lock file that is a link or
  // another user's, is refused and reported once (onStateIgnored); a lock
  // another process holds is waited for at most 5 s, and stop() ends that
  // wait at once. A pinned target keeps none.
  std::optional<std::string> state_folder;
  // kAtOnce: what the cycle would take is fetched and installed at once.
  // kWhenAsked: it is offered instead, and fetched, verified and started
  // (on probation, with a channel) only once the program calls install.
  Install install = Install::kAtOnce;
  // How a new build is started: Restart::kSpawn, a process beside this
  // one, or Restart::kExec, in this process's place (same process id, same
  // arguments, "-graceful" included), so that a service manager supervises
  // one process across updates. With kExec and a channel's probation the
  // release runs from its staged file and commits itself at its health
  // point; the attempt is first written to the copy's state file, so that
  // if it dies before then, the old build, which the manager starts again
  // from the program's file, removes the staged file and reports the
  // rollback (onRollback) at its start; a release of this library that
  // misses its deadline returns to the old build by exec itself. A state
  // that cannot be written turns that probation into kSpawn's. With kExec,
  // onStarted is heard only when the start failed (on success this process
  // is the new build). Unset (the default): kExec when the environment
  // says a service manager runs the program, kSpawn otherwise:
  // QUILLMARSH_RESTART=exec or =spawn when set (runit, and any manager that
  // sets nothing of its own, is told so in its run script); else
  // SUPERVISOR_ENABLED (supervisord); else INVOCATION_ID (systemd) while
  // neither standard output nor standard error is a terminal (a shell that
  // a systemd user unit started in a terminal inherits it, and spawns).
  std::optional<Restart> restart;
  // Header fields (name, value) sent with every request to the origin
  // (scheme, host and port) of channel.url, or of target.url when pinned:
  // an "Authorization: Bearer ..." for a private bucket, say. Never to
  // another origin, whether a redirect leads there or the manifest names a
  // build there. start refuses a name or value that HTTP does not allow
  // (CR, LF and other control characters among them) and the names the
  // updater sets itself (Host, Range, If-None-Match and the like).
  std::vector<std::pair<std::string, std::string>> headers;
};

// Where `program`'s per-user state lies by this system's convention:
// $XDG_STATE_HOME/PROGRAM (else ~/.local/state/PROGRAM) on Linux,
// ~/Library/Application Support/PROGRAM on macOS. Empty when the home
// folder is not known ($HOME unset or not absolute), or `program` is not a
// plain name. Reads the environment; any thread.
std::string defaultStateFolder(std::string_view program);

// What an Updater knows, as of one moment: for a program's display.
struct UpdaterState {
  std::string running_version;
  // With a channel: the build the manifest in force names (its url
  // resolved), its share of the fleet and whether this copy is inside it;
  // version empty when none is in force. With a pinned target: the target,
  // 100 and true.
  Release current;
  int rollout_percent = 0;
  bool in_rollout = false;
  Release offered;     // Install::kWhenAsked: what is on offer; version empty: nothing
  Release installing;  // what an attempt is fetching or starting now; version empty: none
  // The last failure of a manifest check or an attempt; empty once one
  // succeeded since.
  Error last_error;
  // Why this copy may not replace its file (kPackageManaged or
  // kNotReplaceable, as onUpdateBlocked hears it): asked before a
  // download, so empty until one would begin, and once it may.
  Error blocked;
};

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

// The check cycle, on a thread of its own, as a program holds it. Each
// cycle waits one period, reports onCheck, and when the versions differ
// (with a channel: when the manifest in force names a newer version; the
// manifest is fetched at the first cycle and again each channel period,
// reported with onManifestChecked) reports onUpdateBegun, downloads the
// target over the file that `argument_zero` runs (found with findProgram
// and $PATH) and, once that succeeded, restarts from it and ends. A failed
// attempt is reported with onAttemptFailed and tried again next period; with
// a channel, a build that failed is tried again only after a wait of 5 s,
// doubling with each failure in a row up to an hour (±10%), reported with
// onBackoff, while another build is tried at once (an attempt that broke
// off having moved the download at least 1 MiB, or 1% of the build, further
// is taken up at once, as are three in a row that moved it less); and a build that the
// manifest rolls out to a share of the fleet is taken only by the copies in
// that share (see Channel::rolloutPercent). Where the build can apply
// patches (Linux, with libzstd loaded when first needed), an entry's patch
// from the very bytes of the file to be replaced is fetched instead of the
// build, and any fault on that path falls back to the whole build in the
// same attempt (onPatchFallback).
//
// Before any download the cycle asks whether this copy may replace its
// file, and fetches nothing where it may not: a file a package manager
// installed (listed in dpkg's /var/lib/dpkg/info/*.list, owned by an rpm
// package as `rpm -qf` tells where rpm is installed, under a Homebrew
// Cellar, inside a snap or a flatpak: ErrorKind::kPackageManaged), or one
// this user cannot replace (its folder not writable, or the file another
// user's in a sticky folder: kNotReplaceable). That is reported with
// onUpdateBlocked, once for each new answer, and held in
// UpdaterState::blocked; it is asked again at the next start, or once the
// file or its folder changed. A program its users install from a package
// takes its updates from its package instead: publish each release as a
// new package version, and let the package manager install it.
//
// Any thread may call stop and checkNow, and the observer may too; start
// and the destructor belong to the thread that owns the object.
//
// The file an update replaces is found once, by start: `argument_zero`
// against the working directory and $PATH of that moment. A program that
// changes its working directory later changes nothing of that. A channel
// build also never takes an entry whose sha256 is that file's own bytes.
//
// The updater collects only the releases it starts on probation, by their
// process ids, and signals one only while it is still uncollected (through
// a pidfd where the system has one). A program that collects every child
// itself (waitpid(-1), or SIGCHLD ignored) may collect a release first: the
// updater then takes it as ended and signals it no more. What remains the
// program's rule: collecting a release between the updater's look and its
// signal (one system call apart) frees the id for reuse in that moment, and
// only a program that leaves its releases to the updater closes it.
class Updater {
 public:
  Updater(UpdateSettings settings, std::string argument_zero);
  // Stops.
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // Starts the cycle on a thread this object owns. Refuses, as kRefused
  // naming the setting, settings it cannot use: neither a target nor a
  // channel, or both; a period, connect timeout or stall time that is not
  // positive; a pinned target whose versions use more than [0-9A-Za-z._+-],
  // or whose version differs without an absolute http:// url, a sha256 of
  // 64 hex digits and a size; a channel whose url is not an absolute http://
  // or https:// address, without keys or with one that is not a P-256
  // public key, with a threshold under 1 or over the number of keys, with a
  // running version that is not SemVer, without a
  // program or build name, with a period that is not positive, a
  // probation below 10 s other than 0, or a state folder that is not
  // absolute. Fails as kSystem when no thread can
  // be had.
  // Once started (or stopped), does nothing and returns success.
  Error start();

  // Ends the cycle and joins its thread: within about a second at most
  // (milliseconds, usually) wherever it is, in its wait, a manifest fetch or a download (aborted, the file
  // left as it was with nothing beside it, reported as onAttemptFailed with kCancelled). During a probation
  // it ends the release and what it started (SIGTERM, then SIGKILL after 2 s), removes its staged file and
  // keeps this build at the program's file, reported as
  // onProbationAbandoned with kCancelled: within about 2 s then. Does
  // nothing once the cycle has ended, after a restart say. From the
  // observer, only asks the cycle to end.
  void stop();

  // Begins the next cycle now instead of at the end of its period; with a
  // channel, that cycle fetches the manifest too. Asked while a cycle runs,
  // the next begins as soon as it ends. Check-nows begin a cycle at most
  // once a second: those asked sooner fold into one that begins when the
  // second is up. Does nothing once the cycle has ended.
  void checkNow();

  // With Install::kWhenAsked: installs the release last offered
  // (onUpdateAvailable), exactly as kAtOnce would have (by patch where one
  // fits, verified, restarted on probation with a channel), on the
  // updater's own thread, at its next cycle, which this begins now.
  // Returns at once: kRefused when nothing is on offer, or an install was
  // asked already or is under way. Its end is heard through the observer
  // (onStarted and onProbationPassed, or onAttemptFailed, onRollback). Any
  // thread.
  Error install();

  // Declines `version` for this process: the build on offer of that
  // version (or, when none is, every build of it) is not offered again;
  // another build the manifest names later is. Any thread.
  void skip(std::string_view version);

  // A snapshot of what the updater knows now. Any thread, at any time,
  // also before start and after the cycle ended.
  UpdaterState state() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The same cycle, blocking, on the caller's thread, with nothing to stop
// or hurry it: it returns only after a successful download and the
// restart. Start it on a thread of its own,
// `std::thread(quillmarsh::updateTest, settings, argument_zero)`, which
// keeps copies of both and so may be detached. The observer is called on
// that thread.
void updateTest(const UpdateSettings& settings, const std::string& argument_zero);

}  // namespace quillmarsh
