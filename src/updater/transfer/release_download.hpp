#pragma once

// The download of a release as the check cycle makes it: one call turns a
// Release into its build, renamed over the program's file or sealed beside
// it: through a patch from the file's own bytes where one is listed and
// usable, the whole build otherwise or when the patch fails; each from its
// address or its mirrors, a transfer that broke off having moved forward
// taken up at once, what one kept at the end taken up by the next call,
// and progress reported.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/mapped_file.hpp"
#include "quillmarsh/error.hpp"
#include "quillmarsh/observer.hpp"
#include "quillmarsh/types.hpp"
#include "updater/install/replace.hpp"
#include "updater/net/mirrors.hpp"
#include "updater/net/request_headers.hpp"
#include "updater/net/transport.hpp"
#include "updater/transfer/transfer.hpp"

namespace quillmarsh {

// How many times in a row a transfer that broke off is taken up at once,
// within one call, each having moved it forward enough (movedEnough).
inline constexpr int kMaxTakeUps = 8;

// What a ReleaseDownload works with, each borrowed: they must outlive it.
struct DownloadSeat {
  const std::string* path = nullptr;          // the program's file, which the build replaces
  Transport* transport = nullptr;             // where every GET goes
  Clock* clock = nullptr;                     // progress reports' and the holds' time
  const std::atomic<bool>* cancel = nullptr;  // a stop: ends a transfer as kCancelled
  const TransferLimits* limits = nullptr;
  const RequestHeaders* headers = nullptr;  // null: none
  HostHolds* holds = nullptr;               // the hosts held back, shared with the channel's fetches
  UpdateObserver* observer = nullptr;       // null: nobody hears
  // Flush::kByCaller: the build is neither flushed nor its folder after the
  // rename; the caller flushes both (a staged folder's seal).
  Flush flush = Flush::kOwn;
};

// The cycle's downloads, one call per attempt, and what a transfer kept
// between attempts (the build's, or the patch's and the bytes it decodes
// against, held where they are until it is taken up or dropped). The
// cycle's thread only.
class ReleaseDownload {
 public:
  explicit ReleaseDownload(DownloadSeat seat) : seat_(seat) {}

  // Puts `target` over the program's file (a flush of its folder that
  // failed after the rename into *unflushed; null: that is the error), or,
  // `sealed` set, seals it beside the file and hands it over there. Mirrors
  // are tried in the order of the copy of `identity` (mirrorOrder). Reports
  // onProgress (at most every 100 ms by the clock, and at the end),
  // onResumed, onMirrorTried, onPatchApplied and onPatchFallback. Fails
  // with the last address's error, kCancelled once stopped. A patch that
  // broke off having come further than it was ends the call rather than
  // being given up for the whole build.
  Error stage(const Release& target, std::string_view identity, StagedFile* sealed, Error* unflushed);

  // The bytes of `target`, of its build or of a patch to it, kept from an
  // earlier call.
  std::uint64_t kept(const Release& target) const;

  // How long, after the last call failed, until one of the build's
  // addresses may be asked again, every one having asked to be left
  // alone; -1 s when one may be asked at once.
  std::chrono::seconds hold() const { return hold_; }

  // The SHA-256 of the program's file as it is now, lowercase: what a
  // patch must be from. Read again only when the file's identity, size or
  // times (to the second) changed. Empty when it cannot be read.
  const std::string& ownDigest();

 private:
  Error patched(const Release& target, const TargetBuild& build, std::string_view identity,
                StagedFile* sealed, Error* unflushed);
  Error whole(const Release& target, const TargetBuild& build, std::string_view identity, StagedFile* sealed,
              Error* unflushed);
  Failover failover() const;

  DownloadSeat seat_;
  Transfer build_;
  MappedFile patch_base_;  // before patch_: what it keeps decodes against these bytes
  Transfer patch_;
  std::chrono::seconds hold_{-1};
  std::string own_sha256_;
  struct FileKey {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    time_t mtime = 0;
    time_t ctime = 0;
  } own_key_;
};

}  // namespace quillmarsh
