#include "updater/transfer/tree_download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/fd.hpp"
#include "base/notify.hpp"
#include "base/tree/platform_tree.hpp"
#include "updater/transfer/patch.hpp"
#include "updater/trust/sha256.hpp"
#include "updater/trust/tree_entry.hpp"

namespace quillmarsh {
namespace {

// The SHA-256 of no bytes: an empty file is made, never fetched.
constexpr std::string_view kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The files the workers found to fetch, handed to the fetching thread as
// they are found, and the bytes to fetch once every file was looked at.
// Any thread.
class FetchQueue {
 public:
  explicit FetchQueue(size_t files) : left_(files) {}

  // A worker looked at one more file: `fetch` (-1: none) is to be fetched,
  // `bytes` of it.
  void looked(std::ptrdiff_t fetch, std::uint64_t bytes) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (fetch >= 0) ready_.push_back(static_cast<size_t>(fetch));
    to_fetch_ += bytes;
    if (left_ > 0) --left_;
    ready_or_done_.notify_one();
  }
  // A worker failed: nothing more is fetched.
  void fail() {
    const std::lock_guard<std::mutex> lock(mutex_);
    failed_ = true;
    ready_or_done_.notify_one();
  }
  // The next file to fetch, waiting for one; -1 once none is left to come,
  // or a worker failed.
  std::ptrdiff_t next() {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_or_done_.wait(lock, [&] { return !ready_.empty() || left_ == 0 || failed_; });
    if (ready_.empty() || failed_) return -1;
    const size_t i = ready_.front();
    ready_.pop_front();
    return static_cast<std::ptrdiff_t>(i);
  }
  // Whether every file was looked at; then *bytes, all there is to fetch.
  bool total(std::uint64_t* bytes) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    *bytes = to_fetch_;
    return left_ == 0;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_or_done_;
  std::deque<size_t> ready_;
  std::uint64_t to_fetch_ = 0;
  size_t left_;
  bool failed_ = false;
};

// Hears one file's download and tells the folder's observer: its progress
// counted on from what the files before it fetched, against the whole
// folder's bytes to fetch, held back until those are known (held(): the
// last report was held); the rest as it comes. The fetching thread's.
class FolderProgress final : public UpdateObserver {
 public:
  FolderProgress(UpdateObserver* to, const FetchQueue& queue) : to_(to), queue_(queue) {}

  // The next file begins: what the last one fetched counts from now on.
  void nextFile() {
    before_ += last_;
    last_ = 0;
  }
  std::uint64_t fetched() const { return before_ + last_; }
  bool held() const { return held_; }

  void onProgress(std::string_view version, std::uint64_t bytes, std::uint64_t total) override {
    (void)total;
    last_ = bytes;
    std::uint64_t all = 0;
    held_ = !queue_.total(&all);
    if (held_) return;
    notify(to_, [&](UpdateObserver& o) { o.onProgress(version, before_ + bytes, std::max(all, fetched())); });
  }
  void onPatchApplied(std::string_view version, std::uint64_t patch_bytes) override {
    notify(to_, [&](UpdateObserver& o) { o.onPatchApplied(version, patch_bytes); });
  }
  void onPatchFallback(std::string_view version, const Error& why) override {
    // The whole file follows: what the patch took stays counted.
    before_ += last_;
    last_ = 0;
    notify(to_, [&](UpdateObserver& o) { o.onPatchFallback(version, why); });
  }
  void onResumed(std::string_view version, std::uint64_t from_byte) override {
    notify(to_, [&](UpdateObserver& o) { o.onResumed(version, before_ + from_byte); });
  }
  void onMirrorTried(std::string_view from, std::string_view to, const Error& why) override {
    notify(to_, [&](UpdateObserver& o) { o.onMirrorTried(from, to, why); });
  }

 private:
  UpdateObserver* to_;
  const FetchQueue& queue_;
  std::uint64_t before_ = 0;
  std::uint64_t last_ = 0;
  bool held_ = false;
};

// A file of the folder as a one-file build: its address the blobs' prefix
// and its digest, as are its mirrors'.
Release asBuild(const Release& target, const ReleaseTree& tree, const TreeFile& f) {
  Release r{target.version, tree.blobs + f.sha256, f.sha256, f.size, f.patches};
  for (const std::string& m : tree.mirrors) r.mirrors.push_back(m + f.sha256);
  return r;
}

// An empty file at `path` in the staged folder.
Error makeEmpty(const StagedTree& staged, const std::string& path) {
  const UniqueFd fd(
      ::openat(staged.folder(), path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  return fd.valid() ? Error() : Error::fromErrno("make " + path);
}

}  // namespace

Error stageTree(const Release& target, std::string_view identity, const DownloadSeat& seat,
                StagedTree* staged, TreeFetched* fetched) {
  const ReleaseTree& tree = *target.tree;
  if (Error e = staged->makeFolders(tree); !e.ok()) return e;
  const UniqueFd live(::open(staged->live().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!live.valid()) return Error::fromErrno("open " + staged->live());
  const std::string root = staged->path();
  // The staged folder's seal flushes every file and folder at once.
  DownloadSeat each = seat;
  each.flush = Flush::kByCaller;
  // What the live folder has is looked at by workers: each file at its
  // path cloned, and kept where its bytes are the listed ones; the others,
  // cloned or absent, are handed to this thread, which fetches them
  // meanwhile, a clone being what a patch applies to.
  FetchQueue queue(tree.files.size());
  std::atomic<bool> stop{false};
  std::vector<char> kept(tree.files.size(), 0);
  const auto look = [&](size_t i) -> Error {
    const TreeFile& f = tree.files[i];
    if (stop.load() || (seat.cancel != nullptr && seat.cancel->load()))
      return Error::cancelled("stage the folder");
    if (f.size == 0) {
      if (!sameHexDigest(f.sha256, kEmptySha256))
        return Error::verification("the folder's " + f.path + ": an empty file whose digest is another's",
                                   Mismatch::kDigest);
      kept[i] = 1;
      queue.looked(-1, 0);
      return makeEmpty(*staged, f.path);
    }
    const UniqueFd from(::openat(live.get(), f.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat st {};
    std::string own;  // the digest of the clone, which a patch applies to
    if (from.valid() && ::fstat(from.get(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (Error c = platform::cloneFileAt(from.get(), staged->folder(), f.path.c_str()); !c.ok()) return c;
      const std::string path = root + "/" + f.path;
      DownloadSeat at = each;
      at.path = &path;
      own = ReleaseDownload(at).ownDigest();
      kept[i] = sameHexDigest(own, f.sha256) ? 1 : 0;
    } else if (Error m = makeEmpty(*staged, f.path); !m.ok()) {
      // A new file: an empty one in its place first, which its download
      // then replaces as a one-file build replaces its file.
      return m;
    }
    if (kept[i] != 0) {
      queue.looked(-1, 0);
      return {};
    }
    const auto patch = std::find_if(f.patches.begin(), f.patches.end(), [&](const Patch& p) {
      return !own.empty() && sameHexDigest(p.from, own) && patchUsable(p, f.size);
    });
    queue.looked(static_cast<std::ptrdiff_t>(i), patch != f.patches.end() ? patch->size : f.size);
    return {};
  };
  Error looked;
  const auto lookAll = [&] {
    looked = inParallel(tree.files.size(), [&](size_t i) {
      Error e = look(i);
      if (!e.ok()) queue.fail();
      return e;
    });
  };
  std::thread looker;
  try {
    looker = std::thread(lookAll);
  } catch (const std::system_error&) {
    lookAll();  // no thread to be had: every file looked at first, then fetched
  }
  TreeFetched done;
  FolderProgress progress(seat.observer, queue);
  Error failed;
  for (std::ptrdiff_t i; failed.ok() && (i = queue.next()) >= 0;) {
    const TreeFile& f = tree.files[static_cast<size_t>(i)];
    const std::string path = root + "/" + f.path;
    DownloadSeat at = each;
    at.path = &path;
    at.observer = &progress;
    progress.nextFile();
    ReleaseDownload download(at);
    failed = download.stage(asBuild(target, tree, f), identity, nullptr, nullptr);
    if (failed.ok()) ++done.fetched;
  }
  stop = !failed.ok();
  if (looker.joinable()) looker.join();
  if (!failed.ok()) return failed;
  if (!looked.ok()) return looked;
  progress.nextFile();
  std::uint64_t total = 0;
  if (progress.held() && queue.total(&total))
    notify(seat.observer, [&](UpdateObserver& o) {
      o.onProgress(target.version, progress.fetched(), std::max(total, progress.fetched()));
    });
  done.cloned = static_cast<std::uint64_t>(std::count(kept.begin(), kept.end(), 1));
  done.bytes = progress.fetched();
  if (fetched != nullptr) *fetched = done;
  return {};
}

}  // namespace quillmarsh
