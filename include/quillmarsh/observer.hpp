#pragma once

// Needs C++17 or later: an older standard is refused here, once, before
// anything it could not read.
#if __cplusplus < 201703L
#ifndef QUILLMARSH_REFUSED_STANDARD
#define QUILLMARSH_REFUSED_STANDARD
#error "quillmarsh needs C++17 or later: compile with -std=c++17 or newer"
#endif
#else

// What a program hears of the check cycle and the restart. Part of
// quillmarsh/updater.hpp; include that.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quillmarsh/error.hpp"
#include "quillmarsh/types.hpp"

namespace quillmarsh {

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
  // The start's result: empty once the child runs. A restart by exec
  // (Restart::kExec) reports only its failure: on success this process is
  // the new build, and nothing of the old one is called again.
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
  // holds what it held: `why` is kCancelled when stop() came during its
  // probation (the cycle then ends), or, after its health point, why it
  // could not be made the program's file: kSystem ESTALE when that file is
  // no longer the one the build was staged against (another copy of it
  // committed another build meanwhile, which is kept), or the error of
  // the rename. Either of those is tried again after a backoff, reported
  // with onBackoff; a build the file holds by then is not taken again.
  virtual void onProbationAbandoned(std::string_view version, const Error& why) {
    (void)version;
    (void)why;
  }
  // The build `version` was renamed over the program's file, and so is in
  // place (started on probation: committed, onProbationPassed follows; a
  // pinned target: the restart follows), but flushing the file's folder
  // afterwards failed, `why` (kSystem): a crash of the system before the
  // folder reaches its disk may bring the old build back at that path.
  // Nothing is undone or tried again.
  virtual void onFlushFailed(std::string_view version, const Error& why) {
    (void)version;
    (void)why;
  }
  // With health reports (UpdateSettings::health_reports): this copy told
  // the channel's host that the probation of `version` ended as `outcome`
  // ("ok" or "rolled-back"). `why` is empty once the host answered,
  // whatever the status (404 is the usual one), or the request's error; it
  // is never tried again. Comes after onProbationPassed or onRollback.
  virtual void onHealthReported(std::string_view version, std::string_view outcome, const Error& why) {
    (void)version;
    (void)outcome;
    (void)why;
  }
  // With Install::kWhenAsked: `release` (its url resolved) is one this
  // copy would take now, and nothing of it is fetched until the program
  // calls Updater::install. Once for each build; a newer one replaces the
  // offer.
  virtual void onUpdateAvailable(const Release& release) { (void)release; }
  // With Install::kWhenDownloaded: `release` (its url resolved) was
  // fetched, verified and is held beside the program's file, staged; a
  // call of Updater::install now only puts it in place and restarts,
  // within a second. Once for each build held; a newer release the
  // manifest names meanwhile is fetched in its place, the held one removed,
  // and offered in turn.
  virtual void onUpdateReady(const Release& release) { (void)release; }
  // The build or patch of `version` being fetched: `bytes` of `total` (the
  // entry's size, or the patch's: Release::fetch_size) so far. At most ten times a second, and
  // once at the end of a complete fetch with bytes == total.
  virtual void onProgress(std::string_view version, std::uint64_t bytes, std::uint64_t total) {
    (void)version;
    (void)bytes;
    (void)total;
  }
  // The build of `version` came as a patch of `patch_bytes` applied to
  // this build's own bytes, and verified.
  virtual void onPatchApplied(std::string_view version, std::uint64_t patch_bytes) {
    (void)version;
    (void)patch_bytes;
  }
  // The download of `version`, broken off in this attempt or an earlier
  // one of this process, is taken up: the rest is asked for from
  // `from_byte` on. The server may still answer with the whole build,
  // which is then taken from byte 0.
  virtual void onResumed(std::string_view version, std::uint64_t from_byte) {
    (void)version;
    (void)from_byte;
  }
  // A fetch (of the manifest, a build or a patch) moves, within one
  // attempt, from the address `from` to the next, `to`, for `why`: `from`
  // could not be reached, stalled or broke off (kHttpClient), answered
  // 404, 408, 429 or 5xx (kHttpStatus), or sent what failed its check
  // (kVerification). Bytes of a build staged from `from` are taken up at
  // `to` (onResumed), with their size and digest as the proof.
  virtual void onMirrorTried(std::string_view from, std::string_view to, const Error& why) {
    (void)from;
    (void)to;
    (void)why;
  }
  // Following a channel with a state folder (UpdateSettings::state_folder):
  // the copy's state file could not be used, `why` (kSystem for a file that
  // cannot be read, written or made, or a link; kVerification kMalformed
  // for one that is corrupt, oversized, another copy's or holding a serial
  // above 2^53-1; kRefused when the settings leave the folder to the
  // system and it cannot name one, so that nothing is kept). One that cannot
  // be read is taken as empty; one that cannot be written leaves what this
  // run learnt in memory only. Either way the cycle goes on. Reported once
  // for each new reason.
  virtual void onStateIgnored(const Error& why) { (void)why; }

  // The channel's log (ChannelSettings::log) shrank, forked, or names
  // another origin than the one this copy took (Mismatch::kLogForked):
  // told once for each new reason, while every manifest check it fails
  // says so too (onManifestChecked). On the cycle's thread.
  virtual void onLogForked(const Error& why) { (void)why; }
  // `release` is one this copy would take, but it may not replace its own
  // file, as `why` says: kPackageManaged (the file is a package's, e.g. a
  // dpkg package's, which that package manager updates and checks) or
  // kNotReplaceable (this user cannot write the file's folder, or the file
  // is another user's in a sticky folder). Nothing is fetched and nothing
  // replaced. Asked before any download, and asked again only once the
  // file or its folder changed (its identity, times or mode); heard once
  // for each new answer, and the cycle goes on checking. Comes where
  // onUpdateBegun (or, with Install::kWhenAsked, onUpdateAvailable) would.
  virtual void onUpdateBlocked(const Release& release, const Error& why) {
    (void)release;
    (void)why;
  }
  // The manifest in force names `to_version`, older than this build, as a
  // signed way back from `from_version`, the version this build runs: an
  // attempt at it begins (onUpdateBegun follows), on probation like any
  // release.
  virtual void onDowngradeTaken(std::string_view from_version, std::string_view to_version) {
    (void)from_version;
    (void)to_version;
  }
};

}  // namespace quillmarsh

#endif  // C++17 or later
