#pragma once

// Needs C++17 or later: an older standard is refused here, once, before
// anything it could not read.
#if __cplusplus < 201703L
#ifndef QUILLMARSH_REFUSED_STANDARD
#define QUILLMARSH_REFUSED_STANDARD
#error "quillmarsh needs C++17 or later: compile with -std=c++17 or newer"
#endif
#else

// quillmarsh: a program that keeps itself current. The one header a program
// includes (it includes the others of quillmarsh/: error.hpp, types.hpp,
// observer.hpp, version.hpp, channel.hpp and primitives.hpp); link the CMake target
// quillmarsh::quillmarsh (pkg-config: quillmarsh). libcurl, libcrypto where
// SHA-256 and signatures come from it (Linux), Security.framework on macOS,
// libbz2 for bsdiff's patches and libzstd for zstd's (Linux only) are
// loaded when first needed: a program that never updates never maps them,
// and these headers need none of theirs.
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
#include "quillmarsh/primitives.hpp"
#include "quillmarsh/types.hpp"
#include "quillmarsh/version.hpp"

namespace quillmarsh {

// Whether a release the cycle would take is fetched and installed at once;
// first offered to the program (onUpdateAvailable), which has it fetched
// and installed when it chooses (Updater::install); or fetched and verified
// first, held staged beside the program's file and then offered
// (onUpdateReady), so that the program's install only puts it in place and
// restarts.
enum class Install { kAtOnce, kWhenAsked, kWhenDownloaded };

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
  // kWhenDownloaded: it is fetched and verified in the background, held
  // staged beside the program's file (held by this process, so that no
  // other copy's sweep removes it, and removed by the stop, by a newer
  // release that replaces it, or, after a crash, by the next start), then
  // offered (onUpdateReady); install puts it in place and restarts.
  Install install = Install::kAtOnce;
  // With kAtOnce: the daily window (local time) in which a release is
  // installed. Outside it, what the cycle would take is still fetched and
  // verified and held staged, as kWhenDownloaded holds it, and installed
  // at the first cycle inside the window. start refuses a start or end
  // outside 0..1439 minutes. Empty (the default): any time.
  DailyWindow install_window;
  // The most bytes a second that the download of a build or a patch
  // receives (libcurl's receive limit, the transfer's average held to it
  // from its first byte, waited for and never spun on), so that
  // an update leaves room for what else the link carries; manifests and
  // health reports are never held back. 0 (the default): no cap. A cap
  // below TransferLimits::min_bytes_per_second is refused by start, since
  // every download would then stall.
  std::uint64_t max_bytes_per_second = 0;
  // What standard input the restarted build gets. Unset (the default):
  // the null device, so that the new build and this one never read the
  // same terminal. Set to a descriptor of this process's (0 for its own
  // standard input): the release inherits it, as a program does that
  // hands its terminal on to its successor (this process, which goes on
  // running with kSpawn, should then read it no more). Duplicated at the
  // restart; this process's descriptor stays its own to close. start
  // refuses a negative one.
  std::optional<int> release_stdin;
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
  std::vector<std::pair<std::string, std::string> > headers;
  // With a channel: the folder this copy is, as a folder build (an .app
  // bundle, or bin/ beside lib/ and share/), which it updates whole, in one
  // step. A path relative to the folder holding the program's file (".."
  // for bin/prog, "../.." for MyApp.app/Contents/MacOS/prog), or absolute;
  // resolved once by start(), which refuses (kRefused) one that does not
  // hold the program's file, or is "/". Such a copy takes only a folder
  // build's entry (tools/publish --tree); unset, the copy is one file and
  // takes only a one-file build's: either refuses the other's entry
  // (onManifestChecked, kVerification kNoBuild) and keeps what it runs.
  // A folder is installed as it is fetched: start() refuses it beside
  // Install::kWhenDownloaded or an install_window.
  std::optional<std::string> tree_root;
};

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
  // Install::kWhenAsked: what is on offer; kWhenDownloaded: what is held,
  // fetched and verified, ready to be installed; version empty: nothing.
  Release offered;
  Release installing;  // what an attempt is fetching or starting now; version empty: none
  // The last failure of a manifest check or an attempt; empty once one
  // succeeded since.
  Error last_error;
  // Why this copy may not replace its file (kPackageManaged or
  // kNotReplaceable, as onUpdateBlocked hears it): asked before a
  // download, so empty until one would begin, and once it may.
  Error blocked;
};

// The check cycle, on a thread of its own, as a program holds it. Each
// cycle waits one period, reports onCheck, and when the versions differ
// (with a channel: when the manifest in force names a newer version; the
// manifest is fetched at the first cycle and then at the first cycle once
// each channel period has passed, so never more often than `period`,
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
// that share (see Channel::rolloutPercent). Where the entry lists a patch
// from the very bytes of the file to be replaced, in a format this build
// decodes (bsdiff's everywhere, at most 16 MiB and no larger than the
// build; zstd's on Linux, not on macOS), the patch is fetched instead of
// the build, and any fault on that path (the
// decoder's library missing among them) falls back to the whole build in
// the same attempt (onPatchFallback).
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
  // Stops. From one of its own callbacks (on the cycle's thread), asks the
  // cycle to end and lets its thread go: the thread ends once the callback
  // returns, keeping what it needs until then.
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
  // absolute; an install window whose start or end is not a minute of the
  // day, a cap on the download rate below the stall rate, or a negative
  // release_stdin. Fails as kSystem when no thread can
  // be had.
  // While the cycle runs, or once it ended by itself (after a restart),
  // does nothing and returns success. After stop(), starts a new cycle,
  // the settings checked anew; refused (kRefused) from a callback of the
  // cycle that was stopped.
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
  // updater's own thread, at its next cycle, which this begins now. With
  // kWhenDownloaded: puts the release held (onUpdateReady) in place and
  // restarts from it (on probation with a channel), fetching nothing, at
  // the next cycle, which this begins now (within a second).
  // Returns at once: kRefused when nothing is on offer, an install was
  // asked already or is under way, or the cycle that offered has ended
  // (stopped, or restarted), its offer gone with it. Its end is heard through the observer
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
  std::shared_ptr<State> state_;
};

// The same cycle, blocking, on the caller's thread, with nothing to stop
// or hurry it: with settings that Updater::start would refuse, it returns
// that kRefused at once, having done nothing; otherwise it returns (empty)
// only after a successful download and the restart. Start it on a thread
// of its own, `std::thread(quillmarsh::updateTest, settings, argument_zero)`,
// which keeps copies of both and so may be detached. The observer is
// called on that thread.
Error updateTest(const UpdateSettings& settings, const std::string& argument_zero);

}  // namespace quillmarsh

#endif  // C++17 or later
