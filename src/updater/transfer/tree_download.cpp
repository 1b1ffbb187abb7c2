#include "updater/transfer/tree_download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <string>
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

// Hears one file's download and tells the folder's observer: its progress
// counted on from what the files before it fetched, against the whole
// folder's bytes to fetch; the rest as it comes.
class FolderProgress final : public UpdateObserver {
 public:
  FolderProgress(UpdateObserver* to, std::uint64_t total) : to_(to), total_(total) {}

  // The next file begins: what the last one fetched counts from now on.
  void nextFile() {
    before_ += last_;
    last_ = 0;
  }
  std::uint64_t fetched() const { return before_ + last_; }

  void onProgress(std::string_view version, std::uint64_t bytes, std::uint64_t total) override {
    (void)total;
    last_ = bytes;
    notify(to_,
           [&](UpdateObserver& o) { o.onProgress(version, before_ + bytes, std::max(total_, fetched())); });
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
  std::uint64_t total_;
  std::uint64_t before_ = 0;
  std::uint64_t last_ = 0;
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
  TreeFetched done;
  // First what the live folder has: each file at its path cloned, and
  // kept where its bytes are the listed ones; the others, cloned or
  // absent, are fetched after, a clone being what a patch applies to.
  // From several threads: each file mostly waits on the disk.
  std::vector<std::string> own(tree.files.size());
  std::vector<char> kept(tree.files.size(), 0);
  Error e = inParallel(tree.files.size(), [&](size_t i) -> Error {
    const TreeFile& f = tree.files[i];
    if (seat.cancel != nullptr && seat.cancel->load()) return Error::cancelled("stage the folder");
    if (f.size == 0) {
      if (!sameHexDigest(f.sha256, kEmptySha256))
        return Error::verification("the folder's " + f.path + ": an empty file whose digest is another's",
                                   Mismatch::kDigest);
      kept[i] = 1;
      return makeEmpty(*staged, f.path);
    }
    const UniqueFd from(::openat(live.get(), f.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat st {};
    if (from.valid() && ::fstat(from.get(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (Error c = platform::cloneFileAt(from.get(), staged->folder(), f.path.c_str()); !c.ok()) return c;
      const std::string path = root + "/" + f.path;
      DownloadSeat at = seat;
      at.path = &path;
      own[i] = ReleaseDownload(at).ownDigest();
      kept[i] = sameHexDigest(own[i], f.sha256) ? 1 : 0;
      return {};
    }
    // A new file: an empty one in its place first, which its download
    // then replaces as a one-file build replaces its file.
    return makeEmpty(*staged, f.path);
  });
  if (!e.ok()) return e;
  std::vector<const TreeFile*> changed;
  std::uint64_t to_fetch = 0;
  for (size_t i = 0; i < tree.files.size(); ++i) {
    const TreeFile& f = tree.files[i];
    if (kept[i] != 0) {
      ++done.cloned;
      continue;
    }
    const auto patch = std::find_if(f.patches.begin(), f.patches.end(), [&](const Patch& p) {
      return !own[i].empty() && sameHexDigest(p.from, own[i]) && patchUsable(p, f.size);
    });
    to_fetch += patch != f.patches.end() ? patch->size : f.size;
    changed.push_back(&f);
  }
  FolderProgress progress(seat.observer, to_fetch);
  for (const TreeFile* f : changed) {
    const std::string path = root + "/" + f->path;
    DownloadSeat at = seat;
    at.path = &path;
    at.observer = &progress;
    progress.nextFile();
    ReleaseDownload download(at);
    Error unflushed;
    if (Error d = download.stage(asBuild(target, tree, *f), identity, nullptr, &unflushed); !d.ok()) return d;
    ++done.fetched;
  }
  progress.nextFile();
  done.bytes = progress.fetched();
  if (fetched != nullptr) *fetched = done;
  return {};
}

}  // namespace quillmarsh
