/*
 * Stages a folder build beside the live folder, exchanges the two, then keeps the new one or puts
 * the former one back. The calls run create, makeFolders, the writing of the files by the caller,
 * seal, swapIn, and then commit or rollBack. Each step works through the open parent folder and
 * moves a folder between marked names. Those names, with the flocks on the folders, tell
 * sweepStagedTrees in a later process what an ended one left and what to do with it. A StagedTree
 * destroyed midway undoes its own work through discard.
 */
#include "updater/install/tree_stage.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/platform.hpp"
#include "base/text.hpp"
#include "base/tree/platform_tree.hpp"
#include "updater/trust/tree_entry.hpp"

namespace quillmarsh {
namespace {

// In the order of StagedTree::Kind, which indexes this table in name(). markOf returns the same
// index, and the sweep tests it against 1 for .old-, so the two orders must change together.
constexpr const char* kMarks[] = {".new-", ".old-", ".gone-"};

// Holds the folder `fd` as its owner's (a shared flock); on a filesystem
// without locks, taken as held: no sweep gets a lock there either.
bool hold(int fd) {
  // Not waiting matters: a refused lock means a sweep has the folder exclusively and is about to
  // remove it, so the caller must give it up instead of queueing for it.
  while (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
    if (errno != EINTR) return errno != EWOULDBLOCK;
  }
  return true;
}

// Which of kMarks `name` carries beside `base` (0, 1, 2), then a process id
// and a counter; -1 for any other name.
int markOf(std::string_view name, const std::string& base) {
  // With base "app", ".app.old-41-0" gives 1, while ".app.old-41" has no second dash and gives -1.
  // The strict form keeps the sweep from removing a user's folder that merely starts alike. Twenty
  // digits are enough for any 64-bit number.
  for (int k = 0; k < 3; ++k) {
    const std::string prefix = "." + base + kMarks[k];
    if (name.substr(0, prefix.size()) != prefix) continue;
    const std::string_view rest = name.substr(prefix.size());
    const size_t dash = rest.find('-');
    const auto digits = [](std::string_view v) { return v.size() <= 20 && isDigits(v); };
    if (dash != std::string_view::npos && digits(rest.substr(0, dash)) && digits(rest.substr(dash + 1)))
      return k;
  }
  return -1;
}

// The parent of the path `path` and its last name.
void split(const std::string& path, std::string* parent, std::string* base) {
  // "/opt/app" gives "/opt" and "app"; "/app" gives "/" and "app", where the plain cut would leave
  // an empty parent. The path must hold a slash.
  const size_t slash = path.rfind('/');
  *parent = slash == 0 ? "/" : path.substr(0, slash);
  *base = path.substr(slash + 1);
}

// A read-only descriptor is enough to flush. O_NOFOLLOW makes a link in the last place an error,
// and `flags` carries O_DIRECTORY when a folder is meant.
Error flushAt(int dirfd, const std::string& path, int flags) {
  const UniqueFd fd(::openat(dirfd, path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | flags));
  if (!fd.valid()) return Error::fromErrno("open " + path + " to flush it");
  return platform::syncFile(fd.get());
}

// The folders above `path` inside the tree: "a", "a/b" for "a/b/c".
void foldersAbove(const std::string& path, std::set<std::string>* out) {
  for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
    out->insert(path.substr(0, slash));
}

// `path` with links resolved; false where it cannot be.
bool realPath(const std::string& path, std::string* out) {
  // Given a null buffer, realpath allocates the result itself, so it is freed here whatever the
  // length of the path.
  const std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (real == nullptr) return false;
  *out = real.get();
  return true;
}

}  // namespace

// Shares the indexes out by stride, with no queue or lock: for a count of 10, share 0 takes 0 and
// 8, share 1 takes 1 and 9, and share 2 takes 2 alone. Each share writes only its own slot of
// `failed`, which is read after the joins. `each` must bear being called from several threads at
// once.
Error inParallel(size_t count, const std::function<Error(size_t)>& each) {
  constexpr size_t kWorkers = 8;
  std::vector<Error> failed(kWorkers);
  const auto share = [&](size_t k) {
    for (size_t i = k; i < count && failed[k].ok(); i += kWorkers) failed[k] = each(i);
  };
  std::vector<std::thread> workers;
  for (size_t k = 1; k < kWorkers && k < count; ++k) {
    try {
      workers.emplace_back(share, k);
    } catch (const std::system_error&) {
      // No thread to be had: this thread does that share before going on, so no index is dropped.
      share(k);
    }
  }
  share(0);
  for (std::thread& t : workers) t.join();
  for (Error& e : failed) {
    if (!e.ok()) return std::move(e);
  }
  return {};
}

Error resolveTreeRoot(const std::string& program, const std::string& tree_root, TreeRoot* out) {
  const size_t slash = program.rfind('/');
  if (program.empty() || program[0] != '/' || slash == std::string::npos)
    return Error::refused("UpdateSettings::tree_root: the program's file was not found");
  // For the program "/opt/app/bin/tool", a root of ".." becomes "/opt/app/bin/..", which resolves
  // to "/opt/app" and leaves exe as "bin/tool". An empty root gives the program's own folder.
  const std::string given =
      !tree_root.empty() && tree_root[0] == '/' ? tree_root : program.substr(0, slash + 1) + tree_root;
  TreeRoot found;
  std::string exe;
  if (!realPath(given, &found.folder)) return Error::fromErrno("resolve UpdateSettings::tree_root " + given);
  if (!realPath(program, &exe)) return Error::fromErrno("resolve the program's file " + program);
  // Compared with the slash added, so that "/opt/app" is not taken to hold "/opt/app2/tool". Both
  // sides are resolved first, or a link in either path would hide a true match.
  if (found.folder == "/" || exe.size() <= found.folder.size() + 1 ||
      exe.compare(0, found.folder.size() + 1, found.folder + "/") != 0)
    return Error::refused("UpdateSettings::tree_root " + given + " does not hold the program's file " + exe);
  found.exe = exe.substr(found.folder.size() + 1);
  *out = std::move(found);
  return {};
}

// NOLINTNEXTLINE(misc-no-recursion): one call a folder level, as deep as the folder is
Error removeTree(int dirfd, const std::string& name) {
  // Opening as a folder without following links sorts the cases: ENOTDIR is a file and ELOOP a
  // link, and both are unlinked as they are. ENOENT counts as done, so removing twice is harmless.
  const int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    if (errno != ENOTDIR && errno != ELOOP) return Error::fromErrno("open " + name + " to remove it");
    if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) return Error::fromErrno("remove " + name);
    return {};
  }
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return Error::fromErrno("read " + name);
  }
  Error first;
  // Names are gathered before anything is removed, since readdir makes no promise about entries
  // that change while it reads.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  for (const std::string& n : names) {
    Error e = removeTree(::dirfd(d), n);
    if (first.ok() && !e.ok()) first = std::move(e);
  }
  ::closedir(d);
  // A child that stayed makes this fail as well, with ENOTEMPTY; the child's own error is kept
  // because it tells the cause.
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && first.ok())
    first = Error::fromErrno("remove the folder " + name);
  return first;
}

void sweepStagedTrees(const std::string& live) {
  std::string parent_path, base;
  split(live, &parent_path, &base);
  // Such a path gives no name of its own that marked names beside it could be built from.
  if (base.empty() || base == "." || base == "..") return;
  const UniqueFd parent(::open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent.valid()) return;
  std::vector<std::pair<std::string, int>> found;
  {
    // A second descriptor for the listing: fdopendir takes it over and closedir closes it, while
    // `parent` is still needed for the work below.
    const int fd = ::openat(parent.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = fd < 0 ? nullptr : ::fdopendir(fd);
    if (d == nullptr) {
      if (fd >= 0) ::close(fd);
      return;
    }
    while (dirent* e = ::readdir(d)) {
      const int mark = markOf(e->d_name, base);
      if (mark >= 0) found.emplace_back(e->d_name, mark);
    }
    ::closedir(d);
  }
  // Counted before any lock is tried, so an .old- folder that a live process holds counts too, and
  // a second, unheld one beside it is then left alone.
  const auto olds = std::count_if(found.begin(), found.end(), [](const auto& f) { return f.second == 1; });
  for (const auto& [name, mark] : found) {
    const UniqueFd fd(::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    // An exclusive lock is refused while anyone has a shared one. Once had, it lasts until `fd`
    // closes at the end of this round, which covers the exchange and the removal.
    if (!fd.valid() || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // a live process's
    if (mark == 1) {
      // Never more than one may be put back: which one held the release
      // before could only be guessed.
      if (olds != 1) continue;
      // The 6 is the leading dot and ".old-": for base "app", ".app.old-41-0" is cut at 9, leaving
      // "41-0" and the spare name ".app.gone-41-0".
      const std::string spare = "." + base + ".gone-" + name.substr(base.size() + 6);
      if (!platform::exchangeAt(parent.get(), name.c_str(), base.c_str(), spare.c_str()).ok()) continue;
      // The release that never passed is at `name` now: it goes.
    }
    (void)removeTree(parent.get(), name);
  }
  (void)platform::syncFile(parent.get());
}

StagedTree& StagedTree::operator=(StagedTree&& other) noexcept {
  if (this != &other) {
    // What this object had staged or swapped in is undone first; afterwards its names and
    // descriptors would be lost.
    discard();
    live_ = std::move(other.live_);
    parent_path_ = std::move(other.parent_path_);
    base_ = std::move(other.base_);
    id_ = std::move(other.id_);
    parent_ = std::move(other.parent_);
    staged_ = std::move(other.staged_);
    held_ = std::move(other.held_);
    swapped_ = std::exchange(other.swapped_, false);
    // The source counts as ended, so its destructor touches nothing that now belongs to this
    // object.
    ended_ = std::exchange(other.ended_, true);
  }
  return *this;
}

StagedTree::~StagedTree() { discard(); }

// Does nothing for an object that was never created, was moved from, or has ended. Errors are
// dropped, as a destructor has nobody to report them to.
void StagedTree::discard() {
  if (!parent_.valid() || ended_) return;
  if (swapped_) {
    (void)rollBack();
    return;
  }
  (void)removeTree(parent_.get(), name(kNew));
  ended_ = true;
}

std::string StagedTree::name(Kind kind) const { return "." + base_ + kMarks[kind] + id_; }

Error StagedTree::create(const std::string& live, StagedTree* out) {
  // Keeps apart the names of several trees staged by one process, whose process id is the same.
  static std::atomic<unsigned> counter{0};
  StagedTree t;
  t.live_ = live;
  split(live, &t.parent_path_, &t.base_);
  t.id_ = std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
  // Before the live folder is opened: the sweep may swap a former release back in, and the folder
  // held below must be the one that is live after that.
  sweepStagedTrees(live);
  t.parent_.reset(::open(t.parent_path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!t.parent_.valid()) return Error::fromErrno("open the folder holding " + live);
  t.held_.reset(::openat(t.parent_.get(), t.base_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st {};
  if (!t.held_.valid() || ::fstat(t.held_.get(), &st) != 0) return Error::fromErrno("open " + live);
  (void)hold(t.held_.get());
  const std::string staged = t.name(kNew);
  if (::mkdirat(t.parent_.get(), staged.c_str(), 0700) != 0)
    return Error::fromErrno("make the staged folder beside " + live);
  t.staged_.reset(::openat(t.parent_.get(), staged.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  // The mode is set by fchmod because the umask cuts what mkdirat is given; the mask 07777 drops
  // the file type, so 040755 becomes 0755. A refused hold means another process's sweep locked the
  // folder just after it was made.
  if (!t.staged_.valid() || !hold(t.staged_.get()) || ::fchmod(t.staged_.get(), st.st_mode & 07777) != 0) {
    Error e = Error::fromErrno("hold the staged folder beside " + live);
    (void)removeTree(t.parent_.get(), staged);
    return e;
  }
  *out = std::move(t);
  return {};
}

Error StagedTree::makeFolders(const ReleaseTree& tree) {
  // A file "a/b/c" adds "a" and "a/b"; the set drops the repeats that files in the same folder
  // bring.
  std::set<std::string> folders(tree.dirs.begin(), tree.dirs.end());
  for (const TreeFile& f : tree.files) foldersAbove(f.path, &folders);
  for (const TreeLink& l : tree.links) foldersAbove(l.path, &folders);
  for (const std::string& d : tree.dirs) foldersAbove(d, &folders);
  // A set's order puts each folder after the one above it.
  for (const std::string& d : folders) {
    if (::mkdirat(staged_.get(), d.c_str(), 0755) != 0 && errno != EEXIST)
      return Error::fromErrno("make the folder " + d);
  }
  return {};
}

// Works from the inside out: files, links, the folders that name them, the staged folder, then its
// parent. A file's flush need not make its name durable, so the folders need flushes of their own
// before swapIn may rely on the tree.
Error StagedTree::seal(const ReleaseTree& tree) {
  // Every mode first: a change made while another file's flush commits
  // would need a commit of its own.
  for (const TreeFile& f : tree.files) {
    if (::fchmodat(staged_.get(), f.path.c_str(), f.exec ? 0755 : 0644, 0) != 0)
      return Error::fromErrno("give " + f.path + " its mode");
  }
  // Each flush mostly waits on the disk, and flushes that wait together
  // are committed together.
  if (Error e = inParallel(tree.files.size(),
                           [&](size_t i) { return flushAt(staged_.get(), tree.files[i].path, 0); });
      !e.ok())
    return e;
  // Made after the modes are set, since fchmodat without flags follows links.
  for (const TreeLink& l : tree.links) {
    if (::symlinkat(l.target.c_str(), staged_.get(), l.path.c_str()) != 0)
      return Error::fromErrno("make the link " + l.path);
  }
  std::set<std::string> folders(tree.dirs.begin(), tree.dirs.end());
  for (const TreeFile& f : tree.files) foldersAbove(f.path, &folders);
  for (const TreeLink& l : tree.links) foldersAbove(l.path, &folders);
  for (const std::string& d : folders) {
    if (Error e = flushAt(staged_.get(), d, O_DIRECTORY); !e.ok()) return e;
  }
  if (Error e = platform::syncFile(staged_.get()); !e.ok()) return e;
  return platform::syncFile(parent_.get());
}

// The locks belong to the open folders, not to their names, so after the exchange `staged_` holds
// the live folder and `held_` the former one.
Error StagedTree::swapIn() {
  const std::string staged = name(kNew);
  const std::string gone = name(kGone);
  if (Error e = platform::exchangeAt(parent_.get(), staged.c_str(), base_.c_str(), gone.c_str()); !e.ok())
    return e;
  // From here on discard rolls back; the .new- name no longer means the staged build.
  swapped_ = true;
  // The former live folder, held since create, takes the name that says so.
  if (::renameat(parent_.get(), staged.c_str(), parent_.get(), name(kOld).c_str()) != 0) {
    Error e = Error::fromErrno("name the former folder beside " + live_);
    (void)platform::exchangeAt(parent_.get(), staged.c_str(), base_.c_str(), gone.c_str());
    // Exchanged back, so the staged build has its .new- name again and discard removes it there.
    swapped_ = false;
    return e;
  }
  return platform::syncFile(parent_.get());
}

Error StagedTree::commit() {
  // Set before anything can fail, so the destructor never rolls back a release that was told to
  // stay.
  ended_ = true;
  const std::string gone = name(kGone);
  // Renamed before it is removed: should the process end halfway, a sweep would swap a lone .old-
  // folder back in, half emptied, whereas it only removes a .gone- one.
  if (::renameat(parent_.get(), name(kOld).c_str(), parent_.get(), gone.c_str()) != 0)
    return Error::fromErrno("let the former folder beside " + live_ + " go");
  (void)platform::syncFile(parent_.get());
  return removeTree(parent_.get(), gone);
}

Error StagedTree::rollBack() {
  ended_ = true;
  const std::string old = name(kOld);
  const std::string gone = name(kGone);
  // The .new- name has been free since swapIn and serves as the spare. Afterwards .old- holds the
  // failed release, which is renamed at once so that no sweep takes it for the former one.
  if (Error e = platform::exchangeAt(parent_.get(), old.c_str(), base_.c_str(), name(kNew).c_str()); !e.ok())
    return e;
  if (::renameat(parent_.get(), old.c_str(), parent_.get(), gone.c_str()) != 0)
    return Error::fromErrno("let the failed folder beside " + live_ + " go");
  (void)platform::syncFile(parent_.get());
  return removeTree(parent_.get(), gone);
}

}  // namespace quillmarsh
