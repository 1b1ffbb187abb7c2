#pragma once

// A release offered to the program before anything of it is fetched
// (Install::kWhenAsked), and the program's answers: install it, or skip
// it. The cycle posts what it would take; the program's threads ask.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillmarsh/error.hpp"
#include "quillmarsh/types.hpp"
#include "quillmarsh/updater.hpp"

namespace quillmarsh {

// Any thread may call every method; the cycle's are marked.
class OfferBoard {
 public:
  // The cycle: `release` is what it would take now. It becomes the offer
  // (replacing an older one) unless it was skipped; true when the
  // program is yet to hear of it, once per build.
  bool post(const Release& release);
  // The cycle: it would take nothing now; the offer, if any, goes.
  void withdraw();
  // The cycle: true, once, when the program asked to install `release`,
  // the offer in force; the install is then under way until installEnded.
  bool takeInstall(const Release& release);
  void installEnded();
  // The cycle that offers has ended: the offer is withdrawn, and install()
  // refused from now on, until reopen().
  void close();
  // A new cycle offers again (Updater::start after a stop).
  void reopen();

  // The program: asks for the offer to be installed. kRefused when
  // nothing is on offer, or an install is asked already or under way.
  Error install();
  // The program: declines `version` for this process; a later post of
  // another build (another SHA-256, or another version) is offered again.
  void skip(std::string_view version);

  // Whether the program declined `release` (skip).
  bool skipped(const Release& release) const;
  // What is on offer (null: not read), and whether an install is asked
  // or under way.
  bool offered(Release* out) const;
  bool installing() const;

  // The cycle: what it knows, for UpdaterState. `current` null: nothing in
  // force. An attempt at `release` begins (null: it ended). A manifest
  // check or an attempt ended with `result`.
  void noteCurrent(const Release* current, int percent, bool in_rollout);
  void noteAttempt(const Release* release);
  void noteResult(const Error& result);
  // Whether the copy may replace its file: empty, or why not.
  void noteBlocked(const Error& why);
  // Any thread: all of it, with `running_version`.
  UpdaterState snapshot(const std::string& running_version) const;

 private:
  bool skippedLocked(const Release& release) const;

  mutable std::mutex mu_;
  std::optional<Release> offer_;
  bool asked_ = false;       // install() since the offer was posted
  bool installing_ = false;  // taken by the cycle, not yet ended
  bool closed_ = false;      // no cycle runs that could install
  std::string reported_;     // the SHA-256 of the last build the program heard of
  // Skipped builds, as (version, SHA-256); an empty SHA-256 skips every
  // build of that version.
  std::vector<std::pair<std::string, std::string>> skipped_;
  UpdaterState known_;  // its running_version and offered filled in by snapshot
};

}  // namespace quillmarsh
