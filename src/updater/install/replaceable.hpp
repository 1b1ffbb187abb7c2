#pragma once

// Whether this copy may replace its own file, asked before any download: not
// when the file is a package's (dpkg, rpm, Homebrew, a snap or a flatpak),
// whose manager installs, checks and upgrades it, and not when this user
// cannot replace it (its folder not writable, or the file another user's in
// a sticky folder). A copy that may not fetches nothing.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/platform.hpp"
#include "quillmarsh/error.hpp"

namespace quillmarsh {

// Empty when this process may replace `file` (absolute; links are followed
// to the file they name, as the replace follows them); otherwise
// kPackageManaged (the manager and the package) or kNotReplaceable (the
// folder and the errno value a replace would meet). The package managers
// are asked first, through `roots`. A file or folder that cannot be found
// is left for the download to report: empty. Blocks for at most
// roots.rpm_time, less once `cancel` (may be null) is set. Any thread.
Error checkReplaceable(const std::string& file, const platform::PackageRoots& roots,
                       const std::atomic<bool>* cancel);

// The dpkg package whose NAME.list in `info_dir` has one of `paths` as a
// line, into *package (NAME, with its ":ARCH" where the file name has one);
// false when none has. Reads each list whole, skipping one over 64 MiB,
// and stops after 65536 lists or 1 GiB in all; a folder that cannot be
// read has none. Any thread.
bool dpkgOwner(const std::string& info_dir, const std::vector<std::string>& paths, std::string* package);

// The rpm package that owns `file`, as `RPM -qf --queryformat %{NAME}\n
// FILE` prints it (no shell; its standard input and error the null
// device, its environment LC_ALL=C and a fixed PATH), into *package; false
// when rpm says none does, fails, prints more than 4 KiB, or has not ended
// within `limit` or by the time `cancel` (may be null) is set, when it is
// ended with SIGKILL. `limit` and the pauses of the wait for its end are
// `clock`'s. Collects that child alone. Any thread.
bool rpmOwner(const std::string& rpm, const std::string& file, std::chrono::milliseconds limit,
              const std::atomic<bool>* cancel, std::string* package, Clock& clock = systemClock());

// checkReplaceable's answer for one file, kept while the answer cannot have
// changed: asked again only once the file's resolved path, or the file's or
// its folder's identity or times (ctime covers a change of mode or owner),
// differ from when it was last asked. One thread at a time.
class ReplaceCheck {
 public:
  // The answer for `file` now; *news (may be null) says whether it differs
  // from the answer this gave last (the first answer is news unless empty).
  const Error& ask(const std::string& file, const platform::PackageRoots& roots,
                   const std::atomic<bool>* cancel, bool* news);

 private:
  struct Stamp {
    dev_t dev = 0;
    ino_t ino = 0;
    time_t mtime = 0;
    time_t ctime = 0;
    bool operator==(const Stamp&) const = default;
  };
  struct Key {
    std::string resolved;  // empty: not known, asked every time
    Stamp file;
    Stamp folder;
    bool operator==(const Key&) const = default;
  };

  Key key_;
  Error answer_;
  bool asked_ = false;
};

}  // namespace quillmarsh
