#pragma once

// What a channel's copy remembers across its restarts: the highest serial
// it accepted, that manifest's expiry, the builds it rolled back, and the
// last checkpoint of the channel's log it took. One
// small JSON file per installed copy, named by the SHA-256 of the program
// file's resolved path, in a folder of the user's (never beside the
// program), written the durable way under a lock that copies of the same
// file running at once share.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/env.hpp"
#include "quillmarsh/error.hpp"
#include "updater/trust/log/checkpoint.hpp"

namespace quillmarsh {

// The most builds remembered as rolled back; the oldest is dropped first.
inline constexpr size_t kMaxRolledBack = 32;
// The largest state file read: what kMaxRolledBack entries take, and room.
inline constexpr std::uint64_t kStateCap = std::uint64_t{16} * 1024;
// The longest a save waits for another process to let go of the lock.
inline constexpr std::chrono::seconds kStateLockWait{5};

struct RolledBackBuild {
  std::string version;
  std::string sha256;  // as the entry listed it; compared as sameHexDigest does
};

// A release this copy started by exec in its own process (Restart::kExec)
// and that has not committed yet: written before the exec, cleared once it
// committed. Found at a later start by a process that is not that release,
// it says the release ended before its health point. Kept in the same
// file, beside the memory, and never merged: set and cleared whole.
struct ExecAttempt {
  std::string version;
  std::string sha256;
  std::string staged;    // absolute: the release's file beside the program's
  std::string target;    // absolute: the program's file, links followed
  std::int64_t pid = 0;  // the process the release runs in (the old build's, kept by exec)
};

struct CopyMemory {
  std::uint64_t highest_serial = 0;          // at most kMaxSerial (manifest.hpp)
  std::int64_t expires = 0;                  // of the manifest of highest_serial, seconds since the epoch
  std::vector<RolledBackBuild> rolled_back;  // oldest first, at most kMaxRolledBack
  // The last checkpoint of the channel's log this copy took (its origin
  // empty: none), which every later one must extend.
  Checkpoint log{};

  // Folds `other` in: the higher serial with its expiry (one above
  // kMaxSerial is never taken), every build either rolled back, by
  // sha256, the oldest dropped past the bound, and the larger checkpoint
  // of the log first taken (one of another origin is not).
  void merge(const CopyMemory& other);
  bool rolledBack(const std::string& sha256) const;
};

// One copy's state file. Plain value; its calls may come from any thread,
// and from several processes at once.
class StateFile {
 public:
  // `folder` absolute (empty: no state, and every call does nothing);
  // `program` the program file's path (empty: none, and no state either),
  // resolved here (realpath). A program that cannot be resolved, or whose
  // digest cannot be had, leaves the state enabled but unusable: load and
  // save then fail with why. Writes go through `env`, borrowed for the
  // StateFile's life.
  StateFile(std::string folder, const std::string& program, Env& env = currentEnv());

  bool enabled() const { return enabled_; }
  // Where the state lies; empty when it is not enabled or is unusable.
  std::string path() const { return name_.empty() ? std::string() : folder_ + "/" + name_; }

  // What is stored, into *out (cleared first). A missing file (or folder)
  // is empty, and success. Anything else that keeps it from being read (a
  // link, not a regular file, not the user's, unreadable, in a folder that
  // is not the user's or that its group or others may write: EPERM) is
  // kSystem; one that is corrupt, over kStateCap, another copy's or
  // holding a serial above kMaxSerial is kVerification kMalformed; *out
  // stays empty either way.
  Error load(CopyMemory* out) const;
  // The attempt in progress, as load reads the rest; version empty: none.
  Error loadAttempt(ExecAttempt* out) const;

  // Merges `update` with what is stored, under the lock, and writes the
  // result: a file staged beside it with mode 0600, flushed, renamed over
  // it, the folder flushed; a link at its place is replaced, never
  // followed. The folder is made (0700) when missing, and must be the
  // user's own, written by nobody else (as load says). The lock is a file
  // beside the state, opened without following a link and only when it is
  // a regular file of the user's; another's hold on it (another process's,
  // or another copy's in this process) is waited out for at most
  // kStateLockWait on `clock`, then the save fails with
  // EAGAIN (or EACCES); a stop through `signal` (null: none heard) ends
  // that wait at once, as kCancelled. Sets *merged (null: not read) to what
  // was written, or to `update` on failure, which is kSystem unless
  // cancelled.
  Error save(const CopyMemory& update, CopyMemory* merged, Clock& clock = systemClock(),
             Wakeup* signal = nullptr) const;

  // Writes `attempt` as the one in progress (its version empty: none),
  // the rest of what is stored kept, as save does. `only_if` set (64 hex
  // digits): only when the stored attempt is of that build, so that a
  // release clears its own record and never another's. kSystem on failure.
  Error saveAttempt(const ExecAttempt& attempt, const std::string& only_if = {}) const;

 private:
  Env* env_;
  bool enabled_ = false;
  Error unusable_;  // why a state that is enabled cannot be used
  std::string folder_;
  std::string program_;  // resolved; what the file says it belongs to
  std::string name_;     // "<sha256 of program_>.json"

  // Under both locks: the stored memory, read, changed by `change`, and
  // written the durable way; *written (may be null) what was written.
  // `change` is called with the stored memory and attempt.
  template <typename Change>
  Error rewrite(const Change& change, CopyMemory* written, Clock& clock, Wakeup* signal) const;
  Error read(CopyMemory* out, ExecAttempt* attempt) const;
};

}  // namespace quillmarsh
