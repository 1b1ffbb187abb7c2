#pragma once

// quillmarsh: a program that keeps itself current. The one header a program
// includes; link the CMake target quillmarsh::quillmarsh (pkg-config:
// quillmarsh). libcurl, libcrypto where SHA-256 and signatures come from
// it, and Security.framework on macOS are loaded when first needed: a
// program that never updates never maps them, and this header needs none of
// their headers.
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
#include <string>
#include <string_view>
#include <vector>

#include "quillmarsh/error.hpp"

namespace quillmarsh {

// A patch to a release from one older build: one or more zstd frames, each
// decoded with the whole older build as its reference prefix, whose
// outputs, concatenated, are the release's bytes (what `zstd -d
// --patch-from=OLD` decodes). Each frame declares its content size, at most
// 2 MiB, so that what decoding it takes is known before it begins.
struct Patch {
  std::string from;        // the older build's SHA-256, 64 hex digits
  std::string url;         // an absolute http:// or https:// address
  std::string sha256;      // the patch's own SHA-256, 64 hex digits
  std::uint64_t size = 0;  // the patch's exact length in bytes
};

// A build to be at: its version, where it is fetched, and what its bytes
// must be. The pinned target of a build, the entry of a channel's accepted
// manifest, and the manifest's build are each one of these.
struct Release {
  std::string version;
  std::string url;         // an absolute http:// or https:// address
  std::string sha256;      // 64 hex digits, either case
  std::uint64_t size = 0;  // exact length in bytes
  // A channel's: patches to this build from older ones, each tried when
  // the file to be replaced is its `from`. A pinned target has none.
  std::vector<Patch> patches = {};
};

// What a downloaded body must be, byte for byte: pinned by the caller, who
// got both from the build it publishes (tools/publish prints them).
struct TargetBuild {
  std::string sha256_hex;  // 64 hex digits, either case
  std::uint64_t size = 0;  // exact length in bytes; 0 refuses every body
};

// Limits on one transfer.
struct TransferLimits {
  std::chrono::seconds connect_timeout{30};  // a connection not made by then fails
  // A transfer fails once it has averaged less than `min_bytes_per_second`
  // for `stall_time`: one that stops, and one that trickles, alike.
  std::chrono::seconds stall_time{60};
  long min_bytes_per_second = 1024;
};

// Fetches `url` with an HTTP/1.1 GET (redirects to http or https followed, at
// most ten; gzip accepted and decoded; proxy from the environment, never for
// the local machine) and, once the decoded body has exactly `target.size`
// bytes and the digest `target.sha256_hex`, makes it the content of
// `filepath`: written beside it, flushed, and renamed over it, with its mode
// and, where the process may, its owner kept; symbolic links are followed and
// kept. The status code is not looked at; only the bytes decide.
//
// Memory stays constant whatever the body; a body that passes the pinned
// size is cut off at once. On any failure (no response, a wrong, short or
// long body, a stall or a trickle, a file that cannot be written) `filepath`
// is left as it was and nothing is left beside it. The error's kind says
// what failed: kRefused without a pin, kHttpClient for the request,
// kVerification (with its Mismatch) for the bytes, kSystem for the file,
// kCrypto for the digest's library, kNotFound for a missing library.
// Blocks for the whole transfer. Any thread may call it; calls share
// nothing but the loaded libraries.
Error downloadFile(std::string_view url, const std::string& filepath, const TargetBuild& target,
                   const TransferLimits& limits = {});

// The argument a restarted process receives after argument zero.
inline constexpr std::string_view kRestartFlag = "-graceful";

// Hears what the check cycle and the restart do, as it happens. Each method
// does nothing unless overridden; override the ones of interest.
//
// Called on the thread that runs the cycle (an Updater's own, or the one
// that called updateTest or restart), one call at a time, before the
// updater goes on: so it may log, count, copy what it is given, call
// checkNow or stop on its Updater, or wake another thread, and should
// return promptly, since the cycle waits for it. The views it is given are
// valid for the call only. It must not call updateTest or restart itself.
// Whatever it does, the updater's own handling stays the same: an
// exception it throws is caught and dropped, and it cannot make an attempt
// succeed or fail.
class UpdateObserver {
 public:
  virtual ~UpdateObserver() = default;

  // A cycle began, one period after the last: the version this build runs.
  virtual void onCheck(std::string_view running_version) { (void)running_version; }
  // The versions differ: an attempt to update to `target_version` begins.
  virtual void onUpdateBegun(std::string_view target_version) { (void)target_version; }
  // That attempt failed, with why; the next cycle tries again (kCancelled:
  // stop ended it, and there is no next cycle).
  virtual void onAttemptFailed(const Error& error) { (void)error; }
  // In that attempt, the patch to `version` from this build's own bytes
  // could not be used (its fetch, its digest, a frame without its size or
  // over 2 MiB, its decoding, or the result's digest: `why`); the whole
  // build is fetched instead, in the same attempt.
  virtual void onPatchFallback(std::string_view version, const Error& why) {
    (void)version;
    (void)why;
  }
  // The new build is in place and is about to be started as `argument_zero`
  // with `arguments` after it. Comes before the start is tried.
  virtual void onRestart(std::string_view argument_zero, const std::vector<std::string>& arguments) {
    (void)argument_zero;
    (void)arguments;
  }
  // The start's result: empty once the child runs.
  virtual void onStarted(const Error& result) { (void)result; }
  // A release channel's manifest was fetched: empty when it was accepted
  // (or unchanged), otherwise why it was not, a refusal as kVerification.
  virtual void onManifestChecked(const Error& result) { (void)result; }
  // Following a channel, an attempt at `version` failed again: that same
  // build (the same sha256) is next tried `wait` from now, not at the next
  // cycle. Comes after onAttemptFailed.
  virtual void onBackoff(std::string_view version, std::chrono::milliseconds wait) {
    (void)version;
    (void)wait;
  }
  // On probation (UpdateSettings::probation): the restarted build `version`
  // reached its health point and is now the program's file; the cycle
  // ends, as after any restart.
  virtual void onProbationPassed(std::string_view version) { (void)version; }
  // On probation, the restarted build `version` did not reach its health
  // point (`why`: kVerification kUnhealthy, or the start's error): it was
  // stopped with what it started, its staged file removed, and the
  // program's file, never touched, still holds this build. The cycle goes
  // on, never to fetch that build again.
  virtual void onRollback(std::string_view version, const Error& why) {
    (void)version;
    (void)why;
  }
  // On probation, the restarted build `version` was stopped and its staged
  // file removed through no fault of its own, and the program's file still
  // holds this build: `why` is kCancelled when stop() came during its
  // probation (the cycle then ends), or the error of the rename that was to
  // make it the program's file after its health point (it is tried again
  // after a backoff, reported with onBackoff).
  virtual void onProbationAbandoned(std::string_view version, const Error& why) {
    (void)version;
    (void)why;
  }
};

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

// True unless the two versions are the same bytes: no trimming, no case
// folding, no ordering.
bool versionsDiffer(std::string_view running, std::string_view target);

// True when `version` is a version under Semantic Versioning 2.0.0:
// MAJOR.MINOR.PATCH, numbers without leading zeros, then optionally "-" and
// dot-separated pre-release identifiers (numeric ones without leading
// zeros) and "+" and dot-separated build identifiers.
bool isSemVer(std::string_view version);

// SemVer 2.0.0 precedence of two valid versions, build metadata ignored:
// negative when `a` comes before `b`, 0 when equal, positive when `a` is
// newer. Meaningless for invalid versions: check them with isSemVer.
int compareSemVer(std::string_view a, std::string_view b);

// A signed release channel: one manifest at `url`, a DSSE envelope signed
// with ECDSA P-256 by the publisher, naming for each build the version to
// be at and where to fetch it.
struct ChannelSettings {
  std::string url;                    // absolute http:// or https://; empty: no channel
  std::vector<std::string> keys_pem;  // P-256 public keys ("openssl pkey -pubout"); any one signs
  std::string program;                // the manifest's "program" must be this
  std::string build_name;             // this build's entry in "builds", e.g. "quillmarsh-linux"
  std::chrono::seconds period{300};   // between fetches, each wait spread by up to ±10%
};

// Follows one channel: fetches its manifest, verifies it and keeps the one
// it last accepted, with its ETag and the highest serial seen. A manifest is
// accepted only if it is at most 64 KiB, its payload type is the
// manifest's, a signature verifies under a pinned key, it is for
// `program`, has not expired, its serial is not below the highest accepted,
// its entry for `build_name` is valid, and that entry's version is not
// older than `running_version` (SemVer precedence). Its clock is the
// system's. Move-only (a moved-from Channel may only be destroyed or
// assigned to); one thread at a time.
class Channel {
 public:
  Channel(ChannelSettings settings, std::string running_version, TransferLimits limits = {});
  ~Channel();
  Channel(Channel&&) noexcept;
  Channel& operator=(Channel&&) noexcept;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Fetches the manifest now, a conditional GET once one was accepted, and
  // verifies it. Empty on success: a new manifest accepted, or a 304 for
  // the one in force. Otherwise why: kVerification with the Mismatch for a
  // refused manifest (kExpired too when the one in force ran out), the
  // fetch's error, or kRefused for settings it cannot use (no key, a key
  // that is not P-256, a running version that is not SemVer). A failure
  // leaves the last accepted manifest in force until it expires. Sets
  // *in_force (null: not read) to the build in force afterwards, its url
  // resolved against the manifest's final address; cleared when none is.
  // Blocks for the fetch.
  Error refresh(Release* in_force);

  // The build the manifest in force names, without fetching, into *out
  // (null: not read): false, with *out cleared, when none is accepted or it
  // has expired.
  bool current(Release* out) const;

  // The share of the fleet, 0 to 100, that the manifest in force lets take
  // its build (its entry's "rollout": {"percent": N}; 100 without one); 0
  // when none is in force. Whether this copy is in that share is the
  // cycle's to decide, from the copy's own identity.
  int rolloutPercent() const;

  // The serial and the expiry of the manifest in force: 0 and the epoch
  // when none is.
  std::uint64_t serial() const;
  std::chrono::system_clock::time_point expires() const;

 private:
  friend class ChannelAccess;  // the check cycle's, with its own clock
  struct State;
  std::unique_ptr<State> state_;
};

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
  // Where a build of this program started on probation reaches its health
  // point: at its first check cycle (the default), or when the program
  // calls confirmHealthy, once its own start-up is done.
  enum class HealthPoint { kFirstCycle, kConfirmedByProgram };
  HealthPoint health_point = HealthPoint::kFirstCycle;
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
// variable QUILLMARSH_HEALTH_FD, reserved from its start until the first of
// Updater::start, updateTest or confirmHealthy takes them (the descriptor
// then close-on-exec, the variable dropped, so that nothing it starts
// inherits either); and, until it is committed, its process group, which is
// its own, so that a rollback ends what it started in that group (a process
// that starts a session of its own, setsid, leaves it and is not ended).
// Once committed it joins its parent's process group again. A build whose
// parent ends before committing it goes on, and never replaces the
// program's file; if it writes to a terminal, whose interrupt may have ended
// the parent but not reached its own group, it ends itself and its group
// (SIGTERM) instead.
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
// onBackoff, while another build is tried at once; and a build that the
// manifest rolls out to a share of the fleet is taken only by the copies in
// that share (see Channel::rolloutPercent). Where the build can apply
// patches (Linux, with libzstd loaded when first needed), an entry's patch
// from the very bytes of the file to be replaced is fetched instead of the
// build, and any fault on that path falls back to the whole build in the
// same attempt (onPatchFallback).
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
  // public key, with a running version that is not SemVer, without a
  // program or build name, with a period that is not positive, or a
  // probation below 10 s other than 0. Fails as kSystem when no thread can
  // be had.
  // Once started (or stopped), does nothing and returns success.
  Error start();

  // Ends the cycle and joins its thread: within about a second wherever it
  // is, in its wait, a manifest fetch or a download (aborted, the file left
  // as it was with nothing beside it, reported as onAttemptFailed with
  // kCancelled). During a probation it ends the release and what it
  // started (SIGTERM, then SIGKILL after 2 s), removes its staged file and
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
