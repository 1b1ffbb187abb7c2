#include "updater/transfer/release_download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/fd.hpp"
#include "base/notify.hpp"
#include "updater/transfer/intake.hpp"
#include "updater/transfer/patch.hpp"
#include "updater/transfer/progress.hpp"
#include "updater/trust/sha256.hpp"

namespace quillmarsh {
namespace {

// The least time between two progress reports.
constexpr std::chrono::milliseconds kProgressGap{100};

// Reports onProgress for one fetch of `total` bytes of `version`: at most
// once each kProgressGap by `clock`, and at the end.
class ProgressReport {
 public:
  ProgressReport(const DownloadSeat& seat, std::string_view version, std::uint64_t total)
      : seat_(seat), version_(version), total_(total) {}

  ProgressFn hook() {
    return [this](std::uint64_t bytes) {
      const auto now = seat_.clock->steadyNow();
      if (reported_ && now < next_) return;
      report(bytes);
      next_ = now + kProgressGap;
    };
  }

  // The fetch is complete: bytes == total, unless that was reported last.
  void finished() {
    if (last_ != total_ || !reported_) report(total_);
  }

 private:
  void report(std::uint64_t bytes) {
    reported_ = true;
    last_ = bytes;
    notify(seat_.observer, [&](UpdateObserver& o) { o.onProgress(version_, bytes, total_); });
  }

  const DownloadSeat& seat_;
  std::string_view version_;
  std::uint64_t total_;
  bool reported_ = false;
  std::uint64_t last_ = 0;
  Clock::SteadyTime next_{};
};

// What every transfer of `target` takes: the stop, the staged file to seal
// (null: none) or where a failed flush after the rename goes, `progress`
// and the program's headers, and a resume reported with onResumed.
TransferOptions optionsFor(const DownloadSeat& seat, const Release& target, StagedFile* sealed,
                           Error* unflushed, ProgressReport& progress) {
  TransferOptions options;
  options.cancel = seat.cancel;
  options.sealed = sealed;
  options.unflushed = unflushed;
  options.progress = progress.hook();
  options.headers = seat.headers;
  options.resumed = [observer = seat.observer, version = target.version](std::uint64_t from_byte) {
    notify(observer, [&](UpdateObserver& o) { o.onResumed(version, from_byte); });
  };
  return options;
}

// Runs `one` (a pass over the body's addresses) and takes it up at once
// while it broke off having moved `transfer` forward enough: at most
// kMaxTakeUps times in a row. Its last error otherwise.
Error takenUp(const Transfer& transfer, const BodyKey& key, const std::function<Error()>& one) {
  for (int taken = 0;; ++taken) {
    const std::uint64_t before = transfer.holds(key) ? transfer.bytes() : 0;
    Error e = one();
    if (e.ok() || e.kind() == ErrorKind::kCancelled || taken == kMaxTakeUps || !transfer.holds(key) ||
        transfer.bytes() < before || !movedEnough(transfer.bytes() - before, key.size))
      return e;
  }
}

// What a transfer of the whole of `target` is of.
BodyKey buildKey(const Release& target) { return BodyKey{target.sha256, target.size, target.sha256}; }

// What a transfer of `patch` to `target` is of, decoded against `base`.
BodyKey patchKey(const Patch& patch, const Release& target, const MappedFile& base) {
  return BodyKey{patch.sha256, patch.size, target.sha256, base.data(), base.size(), "patch"};
}

}  // namespace

Failover ReleaseDownload::failover() const {
  Failover f;
  f.holds = seat_.holds;
  f.clock = seat_.clock;
  f.moved = [observer = seat_.observer](const std::string& from, const std::string& to, const Error& why) {
    notify(observer, [&](UpdateObserver& o) { o.onMirrorTried(from, to, why); });
  };
  return f;
}

Error ReleaseDownload::stage(const Release& target, std::string_view identity, StagedFile* sealed,
                             Error* unflushed) {
  hold_ = std::chrono::seconds(-1);
  const TargetBuild build{target.sha256, target.size};
  if (Error e = patched(target, build, identity, sealed, unflushed); e.kind() != ErrorKind::kNotFound)
    return e;
  return whole(target, build, identity, sealed, unflushed);
}

// Through the patch from the file's own bytes, when the release lists one.
// Empty once that succeeded; kNotFound when there is none to try, or when
// it failed (reported with onPatchFallback) and the whole build is to be
// fetched instead.
Error ReleaseDownload::patched(const Release& target, const TargetBuild& build, std::string_view identity,
                               StagedFile* sealed, Error* unflushed) {
  const auto none = [] { return Error::notFound("patch", "none from this build"); };
  const auto usable = [&](const Patch& p) { return patchUsable(p, target.size); };
  // The own build is hashed only where a patch could be taken.
  if (std::none_of(target.patches.begin(), target.patches.end(), usable)) return none();
  const std::string& own = ownDigest();
  const auto patch = std::find_if(target.patches.begin(), target.patches.end(), [&](const Patch& p) {
    return !own.empty() && sameHexDigest(p.from, own) && usable(p);
  });
  if (patch == target.patches.end()) return none();
  // The base must hold still while it is decoded against: a patch broken
  // off is taken up against the same bytes, held since.
  Error e;
  if (!patch_.holds(patchKey(*patch, target, patch_base_))) {
    patch_.drop();
    patch_base_ = MappedFile{};
    e = MappedFile::openUnchanging(*seat_.path, &patch_base_);
  }
  const std::uint64_t kept = patch_.bytes();
  if (e.ok()) {
    const BodyKey key = patchKey(*patch, target, patch_base_);
    const MakeIntake make = [&](std::unique_ptr<Intake>* out) {
      return decodePatch(*patch, patch_base_.data(), patch_base_.size(), *seat_.path, build, out,
                         seat_.flush);
    };
    ProgressReport progress(seat_, target.version, patch->size);
    const TransferOptions options = optionsFor(seat_, target, sealed, unflushed, progress);
    const std::vector<std::string> addresses = mirrorOrder(patch->url, patch->mirrors, identity);
    e = takenUp(patch_, key, [&] {
      return eachAddress(addresses, failover(), [&](const std::string& address, std::chrono::seconds* hold) {
        return patch_.run(*seat_.transport, address, key, make, *seat_.limits, options, hold);
      });
    });
    if (e.ok()) {
      progress.finished();
      notify(seat_.observer, [&](UpdateObserver& o) { o.onPatchApplied(target.version, patch->size); });
    }
    if (patch_.bytes() == 0) patch_base_ = MappedFile{};
    // A patch that broke off having come further is taken up by the next
    // call rather than given up for the whole build.
    if (e.ok() || e.kind() == ErrorKind::kCancelled || patch_.bytes() > kept) return e;
  }
  notify(seat_.observer, [&](UpdateObserver& o) { o.onPatchFallback(target.version, e); });
  return none();
}

// The whole build, from its address or its mirrors.
Error ReleaseDownload::whole(const Release& target, const TargetBuild& build, std::string_view identity,
                             StagedFile* sealed, Error* unflushed) {
  const BodyKey key = buildKey(target);
  const MakeIntake make = [&](std::unique_ptr<Intake>* out) {
    return stageBuild(*seat_.path, build, out, seat_.flush);
  };
  ProgressReport progress(seat_, target.version, target.size);
  const TransferOptions options = optionsFor(seat_, target, sealed, unflushed, progress);
  const std::vector<std::string> addresses = mirrorOrder(target.url, target.mirrors, identity);
  Error e = takenUp(build_, key, [&] {
    return eachAddress(
        addresses, failover(),
        [&](const std::string& address, std::chrono::seconds* hold) {
          return build_.run(*seat_.transport, address, key, make, *seat_.limits, options, hold);
        },
        &hold_);
  });
  if (e.ok()) progress.finished();
  return e;
}

std::uint64_t ReleaseDownload::kept(const Release& target) const {
  const std::uint64_t whole = build_.holds(buildKey(target)) ? build_.bytes() : 0;
  const bool patch = std::any_of(target.patches.begin(), target.patches.end(), [&](const Patch& p) {
    return patch_.holds(patchKey(p, target, patch_base_));
  });
  return whole + (patch ? patch_.bytes() : 0);
}

const std::string& ReleaseDownload::ownDigest() {
  const UniqueFd fd(::open(seat_.path->c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
    own_key_ = {};
    own_sha256_.clear();
    return own_sha256_;
  }
  const FileKey key{st.st_dev, st.st_ino, st.st_size, st.st_mtime, st.st_ctime};
  if (key.dev == own_key_.dev && key.ino == own_key_.ino && key.size == own_key_.size &&
      key.mtime == own_key_.mtime && key.ctime == own_key_.ctime)
    return own_sha256_;
  own_key_ = key;
  own_sha256_.clear();
  Sha256 hash;
  if (!Sha256::begin(&hash).ok()) return own_sha256_;
  char buf[64 * 1024];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd.get(), buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return own_sha256_;
    if (n == 0) break;
    if (!hash.update(buf, static_cast<size_t>(n)).ok()) return own_sha256_;
    at += n;
  }
  own_sha256_ = hash.finishHex();
  return own_sha256_;
}

}  // namespace quillmarsh
