/*
 * Keeps one JSON record per installed program and updates it by reading, changing and replacing
 * the whole file. The StateFile constructor settles the file's name, or the reason why it cannot
 * be used. load and loadAttempt take no lock and check the folder, the file and its contents
 * before handing anything out. save and saveAttempt pass a small change to rewrite, which takes
 * the in-process mutex, then the lock file, and then reads, changes and writes. Memory and attempt
 * both go through that cycle, so changing one carries the other along.
 */
#include "updater/trust/state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "base/durable.hpp"
#include "base/fd.hpp"
#include "base/platform.hpp"
#include "base/text.hpp"
#include "quillmarsh/primitives.hpp"
#include "quillmarsh/version.hpp"
#include "updater/trust/log/tlog.hpp"
#include "updater/trust/manifest.hpp"
#include "updater/trust/sha256.hpp"

namespace quillmarsh {
namespace {

using Json = nlohmann::json;

// The file's own mark and the number of its layout: a file that carries
// another number is not read as this one (corrupt, kMalformed).
constexpr const char* kFormatKey = "quillmarsh-state";
constexpr int kFormat = 1;

Error corrupt(const std::string& what) { return Error::verification(what, Mismatch::kMalformed); }

// Copies of one file in one process (two Updaters) exclude each other
// here; those in other processes through the lock file.
std::mutex& processLock() {
  // One mutex serves all paths, so saves of unrelated state files in a process also take turns.
  // The lock file cannot replace it: fcntl locks belong to the process, so two of its threads
  // would both be granted one.
  static std::mutex mu;
  return mu;
}

// Makes `folder` and each missing folder above it, mode 0700.
Error makeFolders(const std::string& folder) {
  // Starting at 1 skips the leading '/', so no empty name is tried. For "/a/b" the loop makes "/a"
  // at 2 and "/a/b" at 4, the full length.
  for (size_t at = 1; at <= folder.size(); ++at) {
    if (at != folder.size() && folder[at] != '/') continue;
    const std::string part = folder.substr(0, at);
    // EEXIST covers another process making the folder first. It also comes back for a plain file
    // of that name, which O_DIRECTORY in openFolder turns away.
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return Error::fromErrno("make " + part);
  }
  return {};
}

// The state folder, opened without following a link at its last step, and
// only when it is this user's own and nobody else may write in it: another
// user who may would be free to put their own lock, or their own state, in
// its place.
Error openFolder(const std::string& folder, UniqueFd* out) {
  // The checks below look at the open descriptor, and later openat calls start from it, so the
  // folder checked is the folder used even if the path is renamed meanwhile.
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return Error::fromErrno("open the state folder " + folder);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Error::fromErrno("look at the state folder " + folder);
  if (st.st_uid != ::geteuid())
    return Error::posix("the state folder " + folder + " is not this user's", EPERM);
  // Modes 0700 and 0755 pass; 0775 is refused for its group write bit.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return Error::posix("the state folder " + folder + " may be written by its group or others", EPERM);
  *out = std::move(fd);
  return {};
}

std::string serialize(const CopyMemory& m, const ExecAttempt& a, const std::string& program) {
  Json rolled = Json::array();
  for (const RolledBackBuild& b : m.rolled_back)
    rolled.push_back({{"version", b.version}, {"sha256", b.sha256}});
  Json j = {{kFormatKey, kFormat},
            {"program", program},
            {"serial", m.highest_serial},
            {"expires", m.expires},
            {"rolled_back", std::move(rolled)}};
  // An empty origin means no checkpoint, and an empty version below means no attempt. The key is
  // then left out, and parse takes its absence the same way.
  if (!m.log.origin.empty()) {
    // The root is raw bytes, which need not be the UTF-8 that a JSON string must hold, so it is
    // stored as two hex digits a byte.
    const std::string root =
        hexOf(reinterpret_cast<const unsigned char*>(m.log.root.data()), m.log.root.size());
    j["log"] = {{"origin", m.log.origin}, {"size", m.log.size}, {"root", root}};
  }
  if (!a.version.empty()) {
    j["attempt"] = {{"version", a.version},
                    {"sha256", a.sha256},
                    {"staged", a.staged},
                    {"target", a.target},
                    {"pid", a.pid}};
  }
  return j.dump() + "\n";
}

Error parse(const std::string& text, const std::string& program, const std::string& path, CopyMemory* out,
            ExecAttempt* attempt) {
  Json j;
  try {
    // With exceptions off, a syntax error gives a discarded value, tested below; the catch is left
    // for failures such as running out of memory.
    j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  } catch (const std::exception&) {
    return Error::outOfMemory("read " + path);
  }
  // Gives a pointer into j, null when the key is missing or holds no integer, so callers test it
  // before reading the value.
  const auto number = [&j](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_number_integer() ? &*it : nullptr;
  };
  if (j.is_discarded() || !j.is_object() || number(kFormatKey) == nullptr ||
      number(kFormatKey)->get<std::int64_t>() != kFormat)
    return corrupt(path + " is not a state file");
  auto owner = j.find("program");
  if (owner == j.end() || !owner->is_string()) return corrupt(path + " is not a state file");
  // The file's name already derives from this path, so a mismatch means the content was written
  // for another program, as when a state file is copied to this name.
  if (owner->get_ref<const std::string&>() != program)
    return corrupt(path + " is the state of another copy, " + owner->get<std::string>());
  auto serial = j.find("serial");
  auto rolled = j.find("rolled_back");
  // The JSON reader marks a whole number without a minus sign as unsigned. Asking for that refuses
  // -1, which would otherwise wrap to a huge serial; expires may be negative.
  if (serial == j.end() || !serial->is_number_unsigned() || number("expires") == nullptr ||
      rolled == j.end() || !rolled->is_array())
    return corrupt(path + " is not a state file");
  // A serial no manifest may carry (an earlier build's, say) would keep
  // every later one out: the file is not taken.
  if (serial->get<std::uint64_t>() > kMaxSerial)
    return corrupt(path + " holds serial " + serial->dump() + ", above 2^53-1");
  // Filled aside and moved into *out after the last check, so a refusal halfway leaves the
  // caller's cleared value alone.
  CopyMemory m;
  m.highest_serial = serial->get<std::uint64_t>();
  m.expires = number("expires")->get<std::int64_t>();
  for (const Json& b : *rolled) {
    // For an entry that is no object both iterators are end, and the condition below stops there
    // before dereferencing them. One bad entry refuses the whole file.
    auto version = b.is_object() ? b.find("version") : b.end();
    auto sha256 = b.is_object() ? b.find("sha256") : b.end();
    if (version == b.end() || sha256 == b.end() || !version->is_string() || !sha256->is_string() ||
        !isSemVer(version->get_ref<const std::string&>()) ||
        !isSha256Hex(sha256->get_ref<const std::string&>()))
      return corrupt(path + " names a rolled-back build that is not valid");
    m.rolled_back.push_back({version->get<std::string>(), sha256->get<std::string>()});
  }
  if (auto log = j.find("log"); log != j.end()) {
    auto origin = log->is_object() ? log->find("origin") : log->end();
    auto size = log->is_object() ? log->find("size") : log->end();
    auto root = log->is_object() ? log->find("root") : log->end();
    if (origin == log->end() || size == log->end() || root == log->end() || !origin->is_string() ||
        origin->get_ref<const std::string&>().empty() || !size->is_number_unsigned() ||
        size->get<std::uint64_t>() > kMaxTreeSize || !root->is_string() ||
        !isSha256Hex(root->get_ref<const std::string&>()))
      return corrupt(path + " names a log checkpoint that is not valid");
    const auto& hex = root->get_ref<const std::string&>();
    m.log.origin = origin->get<std::string>();
    m.log.size = size->get<std::uint64_t>();
    // Two digits make one byte: "2f" gives 2 << 4 | 15, which is 47.
    for (size_t i = 0; i < hex.size(); i += 2)
      m.log.root += static_cast<char>(hexValue(hex[i]) << 4 | hexValue(hex[i + 1]));
  }
  // Merging an empty memory adds nothing but still runs the trimming: of 34 listed builds the last
  // 32 stay.
  m.merge({});  // applies the bound
  ExecAttempt found;
  if (auto a = j.find("attempt"); a != j.end()) {
    const auto text = [&a](const char* key) {
      auto it = a->find(key);
      return it != a->end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
    };
    auto pid = a->is_object() ? a->find("pid") : a->end();
    if (!a->is_object() || text("version") == nullptr || !isSemVer(*text("version")) ||
        text("sha256") == nullptr || !isSha256Hex(*text("sha256")) || text("staged") == nullptr ||
        text("target") == nullptr || pid == a->end() || !pid->is_number_integer())
      return corrupt(path + " names an attempt that is not valid");
    found = {*text("version"), *text("sha256"), *text("staged"), *text("target"), pid->get<std::int64_t>()};
  }
  *out = std::move(m);
  if (attempt != nullptr) *attempt = std::move(found);
  return {};
}

// Reads the state file `name` in the folder `dir`; missing is empty.
Error readAt(int dir, const std::string& name, const std::string& program, const std::string& path,
             CopyMemory* out, ExecAttempt* attempt = nullptr) {
  *out = {};
  if (attempt != nullptr) *attempt = {};
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the S_ISREG test then
  // refuses it. O_NOFOLLOW makes a link fail with ELOOP.
  UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return {};
    return Error::fromErrno(errno == ELOOP ? "open " + path + ", a symbolic link," : "open " + path);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Error::fromErrno("look at " + path);
  if (!S_ISREG(st.st_mode)) return Error::posix(path + " is not a regular file", EINVAL);
  if (st.st_uid != ::geteuid()) return Error::posix(path + " is not this user's", EPERM);
  if (static_cast<std::uint64_t>(st.st_size) > kStateCap)
    return corrupt(path + " is over " + std::to_string(kStateCap) + " bytes");
  // One byte more than the cap, since the file may grow after fstat: 16384 bytes read are
  // accepted, while a 16385th shows that the file is too long.
  std::string text(kStateCap + 1, '\0');
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::fromErrno("read " + path);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > kStateCap) return corrupt(path + " is over " + std::to_string(kStateCap) + " bytes");
  text.resize(got);
  return parse(text, program, path, out, attempt);
}

// How often a lock that another process holds is tried again.
constexpr std::chrono::milliseconds kLockRetry{25};

// Opens the lock file `name` in `dir` (made 0600 when missing): never
// through a link, never a FIFO's wait, and only a regular file of this
// user's.
Error openLock(int dir, const std::string& name, const std::string& path, UniqueFd* out) {
  // A write lock needs a descriptor open for writing, though nothing is written here. The file
  // stays after use: if it were removed, one process could lock the old file while another locks a
  // new one.
  UniqueFd fd(::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd.valid())
    return Error::fromErrno(errno == ELOOP ? "open " + path + ", a symbolic link," : "open " + path);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Error::fromErrno("look at " + path);
  if (!S_ISREG(st.st_mode)) return Error::posix(path + " is not a regular file", EINVAL);
  if (st.st_uid != ::geteuid()) return Error::posix(path + " is not this user's", EPERM);
  *out = std::move(fd);
  return {};
}

// The wait of one save for what others hold, the lock file and its
// in-process mutex together: at most kStateLockWait on `clock` in all, and
// no longer than until a stop through `signal` (null: none heard).
class LockWait {
 public:
  // The deadline is fixed here, not per lock: 3 s spent on the mutex leave 2 s for the lock file.
  LockWait(Clock& clock, Wakeup* signal)
      : clock_(clock),
        signal_(signal != nullptr ? *signal : unheard_),
        until_(clock.steadyNow() + kStateLockWait) {}

  // After a try at `what` found it held (`err`: EAGAIN, EACCES): waits a
  // little and is empty, to try again; or says why not.
  Error again(const std::string& what, int err) {
    // Callers come here after a failed try, so a lock that is free is taken even when a stop was
    // already requested.
    if (signal_.stopRequested()) return Error::cancelled("wait to " + what);
    const auto now = clock_.steadyNow();
    if (now >= until_)
      return Error::posix(what + ", held by another for " + std::to_string(kStateLockWait.count()) + " s,",
                          err);
    // The pause is cut at the deadline: with 10 ms left it lasts 10 ms, not 25, and the caller
    // tries once more before the wait is given up.
    clock_.waitUntil(std::min(until_, now + kLockRetry), signal_, false);
    return {};
  }

 private:
  Clock& clock_;
  Wakeup unheard_;  // a stop nobody can ask for
  // May refer to this object's own unheard_, so a LockWait is passed by reference; a copy would
  // still point into the original.
  Wakeup& signal_;
  Clock::SteadyTime until_;
};

// Takes a write lock on the whole of the open file `fd`, held until the
// process closes it, through `wait`.
Error lockFile(int fd, const std::string& what, LockWait& wait) {
  for (;;) {
    // Start and length stay zero, which covers the file to its end whatever its size. F_SETLK
    // returns at once instead of blocking, which leaves the deadline and the stop to LockWait.
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (::fcntl(fd, F_SETLK, &lock) == 0) return {};
    const int err = errno;
    if (err == EINTR) continue;
    // POSIX lets a system report a held lock with either of these two codes.
    if (err != EAGAIN && err != EACCES) return Error::posix("lock " + what, err);
    if (Error e = wait.again("lock " + what, err); !e.ok()) return e;
  }
}

}  // namespace

void CopyMemory::merge(const CopyMemory& other) {
  // Serial and expiry move together, so the expiry belongs to the serial beside it. Stored 7
  // merged with 5 stays 7: a process that lags behind cannot lower it.
  if (other.highest_serial > highest_serial && other.highest_serial <= kMaxSerial) {
    highest_serial = other.highest_serial;
    expires = other.expires;
  }
  for (const RolledBackBuild& b : other.rolled_back) {
    if (!rolledBack(b.sha256)) rolled_back.push_back(b);
  }
  // An empty log takes any named checkpoint; after that the origin is fixed and just a larger size
  // replaces it. At equal sizes the one already held stays, root included.
  if (!other.log.origin.empty() &&
      (log.origin.empty() || (log.origin == other.log.origin && other.log.size > log.size)))
    log = other.log;
  // New builds are appended, so the front holds the oldest: with 34 entries the first 2 go.
  if (rolled_back.size() > kMaxRolledBack)
    rolled_back.erase(rolled_back.begin(),
                      rolled_back.begin() + static_cast<std::ptrdiff_t>(rolled_back.size() - kMaxRolledBack));
}

bool CopyMemory::rolledBack(const std::string& sha256) const {
  return std::any_of(rolled_back.begin(), rolled_back.end(),
                     [&sha256](const RolledBackBuild& b) { return sameHexDigest(b.sha256, sha256); });
}

StateFile::StateFile(std::string folder, const std::string& program, Env& env)
    : env_(&env), folder_(std::move(folder)) {
  if (folder_.empty() || program.empty()) return;
  // Set before the checks that follow, so their failures are reported by load and save instead of
  // passing as "no state".
  enabled_ = true;
  while (folder_.size() > 1 && folder_.back() == '/') folder_.pop_back();
  if (folder_[0] != '/') {
    unusable_ = Error::refused("the state folder " + folder_ + " is not an absolute path");
    return;
  }
  char resolved[PATH_MAX];
  // Resolving links lets two paths to the same program share one state. It also means the program
  // must exist by now.
  if (::realpath(program.c_str(), resolved) == nullptr) {
    unusable_ = Error::fromErrno("resolve " + program + " for its state");
    return;
  }
  program_ = resolved;
  // The digest gives a name of fixed length without '/', however long the path is. name_ is set
  // last, so path() stays empty for an unusable state.
  std::string hex;
  if (Error e = sha256Hex(program_, &hex); !e.ok()) {
    unusable_ = std::move(e);
    return;
  }
  name_ = hex + ".json";
}

Error StateFile::load(CopyMemory* out) const { return read(out, nullptr); }

Error StateFile::loadAttempt(ExecAttempt* out) const {
  // The whole file is read and checked, so a fault in the memory part also fails the reading of
  // the attempt.
  CopyMemory rest;
  return read(&rest, out);
}

Error StateFile::read(CopyMemory* out, ExecAttempt* attempt) const {
  *out = {};
  if (attempt != nullptr) *attempt = {};
  if (!enabled_) return {};
  if (!unusable_.ok()) return unusable_;
  UniqueFd dir;
  // A folder not made yet counts as empty state, like a missing file; other errors are passed on.
  if (Error e = openFolder(folder_, &dir); !e.ok()) return e.code() == ENOENT ? Error() : e;
  return readAt(dir.get(), name_, program_, path(), out, attempt);
}

Error StateFile::save(const CopyMemory& update, CopyMemory* merged, Clock& clock, Wakeup* signal) const {
  // Set first, so that a failure further on leaves the caller with its own update.
  if (merged != nullptr) *merged = update;
  if (!enabled_) return {};
  return rewrite([&update](CopyMemory* m, ExecAttempt*) { m->merge(update); }, merged, clock, signal);
}

Error StateFile::saveAttempt(const ExecAttempt& attempt, const std::string& only_if) const {
  // Unlike save, which reports success when no state is kept, this tells the caller that the
  // attempt was not recorded.
  if (!enabled_) return Error::refused("no state is kept for an attempt");
  return rewrite(
      [&](CopyMemory*, ExecAttempt* stored) {
        // When the digests differ the stored attempt stays, yet the file is still rewritten and
        // success returned.
        if (only_if.empty() || sameHexDigest(stored->sha256, only_if)) *stored = attempt;
      },
      nullptr, systemClock(), nullptr);
}

template <typename Change>
Error StateFile::rewrite(const Change& change, CopyMemory* written, Clock& clock, Wakeup* signal) const {
  if (!unusable_.ok()) return unusable_;
  LockWait wait(clock, signal);
  // Taken before the lock file is opened and, being declared earlier, released after it is closed.
  // The order matters: closing any descriptor of a file drops the process's fcntl locks on it, so
  // another thread opening and closing the lock file would end this one's lock.
  std::unique_lock<std::mutex> in_process(processLock(), std::defer_lock);
  while (!in_process.try_lock()) {
    if (Error e = wait.again("write " + path() + " while another copy in this process does", EAGAIN); !e.ok())
      return e;
  }
  if (Error e = makeFolders(folder_); !e.ok()) return e;
  UniqueFd dir;
  if (Error e = openFolder(folder_, &dir); !e.ok()) return e;
  const std::string lock_name = name_ + ".lock";
  const std::string lock_path = folder_ + "/" + lock_name;
  UniqueFd lock;
  if (Error e = openLock(dir.get(), lock_name, lock_path, &lock); !e.ok()) return e;
  if (Error e = lockFile(lock.get(), lock_path, wait); !e.ok()) return e;

  // What another copy wrote meanwhile is kept; a file that cannot be read
  // is written over.
  CopyMemory result;
  ExecAttempt attempt;
  (void)readAt(dir.get(), name_, program_, path(), &result, &attempt);
  // The change works on what was read under both locks, so two processes each adding a rolled-back
  // build keep both.
  change(&result, &attempt);
  if (Error e =
          writeFileDurably(*env_, dir.get(), name_, serialize(result, attempt, program_), 0600, folder_);
      !e.ok())
    return e;
  if (written != nullptr) *written = std::move(result);
  return {};
}

std::string defaultStateFolder(std::string_view program) {
  // The name must be a single folder name: "a/b" or ".." would lead elsewhere. The empty result,
  // also given without a home, makes a StateFile that keeps no state.
  if (program.empty() || program == "." || program == ".." || program.find('/') != std::string_view::npos)
    return {};
  const std::string home = platform::userStateHome();
  return home.empty() ? std::string() : home + "/" + std::string(program);
}

}  // namespace quillmarsh
