#pragma once

// What one run of the check cycle works with, and its steps: the wait, the
// download, the two ways an attempt ends in a restart. The two loops
// (follow_pinned.cpp, follow_channel.cpp) are made of these. All of it runs
// on the cycle's thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/platform.hpp"
#include "quillmarsh/updater.hpp"
#include "updater/cycle/signal.hpp"
#include "updater/install/program.hpp"
#include "updater/install/replace.hpp"
#include "updater/install/replaceable.hpp"
#include "updater/install/restart.hpp"
#include "updater/install/supervisor.hpp"
#include "updater/net/fetch.hpp"
#include "updater/net/mirrors.hpp"
#include "updater/net/request_headers.hpp"
#include "updater/net/transport.hpp"
#include "updater/transfer/release_download.hpp"

namespace quillmarsh {

class StateFile;

// A release staged ahead of its install: its entry as the manifest named
// it, and its sealed file beside the program's. Empty: nothing held.
struct HeldRelease {
  Release release;
  StagedFile staged;
  bool holds(const Release& r) const;  // this very build (its version and SHA-256)
  bool empty() const { return release.sha256.empty(); }
  void drop() { *this = HeldRelease{}; }  // removes the staged file
};

struct CycleContext {
  CycleContext(const UpdateSettings& s, const std::string& a0, const ProgramFile& p, Clock& k,
               CycleSignal& sig, std::function<double()> f, Transport& t, Env& e = realEnv())
      : settings(s),
        argument_zero(a0),
        program(p),
        clock(k),
        signal(sig),
        factor(std::move(f)),
        env(e),
        env_in_force(e),
        stdin_in_force(s.release_stdin ? *s.release_stdin : -1),
        transport(t),
        download_transport(t, s.max_bytes_per_second),
        download(DownloadSeat{&p.path, &download_transport, &k, &sig.stopFlag(), &s.limits, &headers, &holds,
                              s.observer.get()}) {}

  const UpdateSettings& settings;
  const std::string& argument_zero;  // as the process received it: what a restart is told
  const ProgramFile& program;        // the file an update replaces, found when the updater started
  Clock& clock;
  CycleSignal& signal;
  // The factor each channel period and backoff is spread by.
  std::function<double()> factor;
  // What the cycle's files and processes go through; in force on the
  // cycle's thread (currentEnv) while the context lives, so that what the
  // cycle's steps make (the staged file, the health channel, the state
  // file) takes it.
  Env& env;
  EnvScope env_in_force;
  // The standard input of the releases the cycle starts, as the settings
  // give it (release_stdin), in force on the cycle's thread.
  platform::ReleaseStdinScope stdin_in_force;
  // Where every GET of the cycle goes (the manifest's, the builds', the
  // health reports'), borrowed: the real client keeps its connection
  // from one check to the next.
  Transport& transport;
  // The same, with the settings' cap on the receive rate: what the
  // downloads of builds and patches go through.
  RateCappedTransport download_transport;
  // settings.headers, bound to the origin of the channel's or the
  // target's address.
  RequestHeaders headers;
  // The hosts that asked to be left alone (a 429 or 503 with
  // Retry-After), the channel's and the builds' alike.
  HostHolds holds;
  // The downloads of every attempt, and what one broken off kept for the
  // next; dropped with the cycle.
  ReleaseDownload download;
  // Whether this copy may replace the program's file, as last asked.
  ReplaceCheck replaceable;
  // A release fetched and verified ahead of its install (kWhenDownloaded,
  // or kAtOnce outside the install window), sealed beside the program's
  // file and held there: removed when it is replaced, when the cycle ends
  // (a stop), and, should the process die, by the next start's sweep.
  HeldRelease held;
  // This process is a release, and its own successor was committed and
  // goes on without it: the cycle ends the process once it is done.
  bool superseded = false;
  // With a channel: the copy's state file (the loop's, borrowed), where a
  // probation by exec records its attempt; null: none.
  const StateFile* state = nullptr;

  UpdateObserver* observer() const { return settings.observer.get(); }

  // `d` spread at random by up to ±10%, so that copies started together
  // do not fetch, nor retry, together.
  std::chrono::milliseconds spread(std::chrono::milliseconds d) const;

  enum class Woke { kPeriod, kAsked, kStopped };
  // Waits one period from now, or until a check-now; a check-now hurries
  // the cycle at most once a second, and those asked in between fold into
  // that one.
  Woke wait();

  // The SHA-256 of the program's file as it is now (ReleaseDownload::ownDigest).
  const std::string& ownDigest() { return download.ownDigest(); }

  // The copy's identity (installIdentity of the file it would replace),
  // made once: what its rollout and its order of mirrors are judged by.
  const std::string& identity();

  // How a fetch of this cycle moves from one address to the next:
  // through `holds`, reported with onMirrorTried.
  Failover failover();

 private:
  Clock::SteadyTime hurry_from_{};  // a check-now begins no cycle before this
  std::string identity_;
};

// How one attempt ended.
enum class Step {
  kRestarted,   // the new build runs (and, on probation, was committed): the cycle ends
  kFailed,      // the download (or what it needs) failed; tried again later
  kRolledBack,  // on probation, the new build failed its health point
  kAbandoned,   // on probation, a stop or a failed commit ended it, not its fault
  kCancelled,   // a stop ended the download
  kHeld,        // fetched and held; installed later (takeRelease)
};

struct StepOutcome {
  Step step;
  Error why;  // empty for kRestarted
  // kFailed: how many more bytes of the build (or of its patch) the
  // attempt left staged than it found, for the next to take up; 0 when it
  // got nowhere. Admission::forgives judges whether that earns the next
  // attempt without a backoff.
  std::uint64_t moved = 0;
};

// An attempt at `target` that failed with `e` (reported with
// onAttemptFailed): kCancelled for a stop, else kFailed with how far it
// moved the download past `staged_before`, what it kept before.
StepOutcome failedWith(CycleContext& c, const Release& target, Error e, std::uint64_t staged_before);

// The restart from the program's file, which now holds `target` (a flush
// of its folder that failed, `unflushed`, reported first): kRestarted.
StepOutcome restartInto(CycleContext& c, const Release& target, const Error& unflushed);

// `staged`, sealed beside the program's file, started on probation with
// `probation` (prepared) and committed at its health point, or rolled
// back or abandoned: as attemptOnProbation after its download.
StepOutcome startOnProbation(CycleContext& c, const Release& target, Probation& probation, StagedFile staged);

// Puts `target` over the program's file, then restarts from it, as a
// pinned build does: onUpdateBegun, the download (a patch first where one
// fits), onAttemptFailed on failure, then the restart.
StepOutcome attempt(CycleContext& c, const Release& target);

// The same on probation: the health channel, the download sealed beside the
// file, the start from there, and the commit only after its health point;
// onProbationPassed or onProbationAbandoned after the start. A rollback
// is returned unreported (kRolledBack): the caller remembers the release
// first, then reports onRollback, so that a copy ended as soon as it tells
// of it never takes that release again.
StepOutcome attemptOnProbation(CycleContext& c, const Release& target);

// A folder build (target.tree set, the copy's folder known): staged beside
// the live folder (unchanged files cloned, changed ones fetched), swapped
// in in one step, and, with a probation, started from there and kept only
// once it passed its health point, swapped back otherwise; reported as
// attemptOnProbation (or attempt, without one) reports (tree_attempt.cpp).
StepOutcome attemptFolder(CycleContext& c, const Release& target);

// How a probation of `target` ended, reported as attemptOnProbation
// reports it.
StepOutcome probationEnded(CycleContext& c, const Release& target, ProbationOutcome o);

// Whether the cycle goes on to fetch `target`, which it would take now:
// at once with Install::kAtOnce; with kWhenAsked, it is offered
// (onUpdateAvailable, once for each build) and taken only when the
// program asked to install it.
bool offeredAndAsked(CycleContext& c, const Release& target);

// The bytes this copy would fetch for `target` (Release::fetch_size): the
// listed patch from its own file's bytes, where one is usable, else the
// build.
std::uint64_t fetchSize(CycleContext& c, const Release& target);

// Whether `window` (UpdateSettings::install_window) holds the local time
// of `now`: any time for an empty window.
bool insideWindow(const DailyWindow& window, Clock::UtcTime now);

// What the loops do with `target`, which the cycle takes (offered and
// asked, where the program asks): attempt, or attemptOnProbation when
// `on_probation`, at once; or, with kWhenDownloaded or outside the install
// window, first fetch it and hold it (c.held: another held build is
// dropped first; kWhenDownloaded offers it, onUpdateReady), then install
// what is held once the program asked (kWhenDownloaded) or the window is
// open (kAtOnce): kHeld until then.
StepOutcome takeRelease(CycleContext& c, const Release& target, bool on_probation);

// Drops what is held, and with kWhenDownloaded its offer: the cycle would
// no longer take it.
void dropHeld(CycleContext& c);

// Whether the cycle may go on to fetch `target`, which it would take: not
// when this copy may not replace its file (a package's, or one this user
// cannot replace), which is reported with onUpdateBlocked once for each new
// answer and kept in the Updater's state. Asked again only once the file or
// its folder changed.
bool mayReplace(CycleContext& c, const Release& target);

void followPinned(CycleContext& c);
void followChannel(CycleContext& c);

}  // namespace quillmarsh
