#pragma once

// Needs C++17 or later: an older standard is refused here, once, before
// anything it could not read.
#if __cplusplus < 201703L
#ifndef QUILLMARSH_REFUSED_STANDARD
#define QUILLMARSH_REFUSED_STANDARD
#error "quillmarsh needs C++17 or later: compile with -std=c++17 or newer"
#endif
#else

#include <cstdint>
#include <string>
#include <string_view>

namespace quillmarsh {

// What kind of failure an Error is; its code() is read within its kind.
enum class ErrorKind : std::uint8_t {
  kNone,          // success; code 0
  kSystem,        // a system call failed; code is its errno value
  kHttpClient,    // the HTTP client (libcurl) failed; code is its CURLcode
  kCrypto,        // the crypto library failed; code is its own, 0 where it gives none
  kVerification,  // the bytes are not what was pinned; code is a Mismatch
  kRefused,       // the call was given settings it does not work with; code 0
  kNotFound,      // a library, or a function in it, is not on this system; code 0
  kUrl,           // an address could not be parsed or resolved; code is libcurl's CURLUcode
  kCancelled,     // the caller stopped it (Updater::stop); code 0
  kHttpStatus,    // the server answered with a status other than success; code is that status
  // The program's file is a package's, which its package manager installs
  // and checks: code is a PackageManager, what() the file, detail() the
  // package's name.
  kPackageManaged,
  // This user cannot replace the program's file: code is the errno value a
  // replace would meet (EACCES or EROFS: the folder cannot be written;
  // EPERM: the file is another user's in a sticky folder), what() the
  // file, detail() its folder.
  kNotReplaceable,
};

// The package manager whose package holds the program's file: the code of
// a kPackageManaged error.
enum class PackageManager : int {
  kDpkg = 1,  // listed in dpkg's database (/var/lib/dpkg/info/*.list)
  kRpm,       // owned by an rpm package (rpm -qf)
  kHomebrew,  // under a Homebrew Cellar (Cellar/<formula>/<version>/...)
  kSnap,      // inside a snap (/snap/<name>/..., or $SNAP)
  kFlatpak,   // inside a flatpak (.../flatpak/app/<id>/..., or /app with $FLATPAK_ID)
};

// How received bytes differ from what was pinned or signed: the code of a
// kVerification error.
enum class Mismatch : int {
  kDigest = 1,  // the body's SHA-256 is not the pinned one
  kShort,       // the body ended before the pinned size
  kLong,        // the body went past the pinned size or cap
  kWire,        // more bytes on the wire than the pinned size allows
  kHeaders,     // the response headers went past their cap
  // Why a release channel's manifest was refused:
  kSignature,    // no signature verifies under a pinned key
  kPayloadType,  // the envelope holds another kind of payload
  kMalformed,    // not the JSON, base64 or form it must be
  kProgram,      // it is another program's
  kNoBuild,      // it has no valid entry for this build
  kExpired,      // its expiry has passed
  kReplayed,     // its serial is below one already accepted
  kRollback,     // its version is older than the running one
  // How a restarted build failed its probation:
  kUnhealthy,  // it ended, or missed its deadline, before its health point
  // How a patch failed to decode (zstd's: not zstd frames, a frame without
  // its size or over the cap, or corrupt; bsdiff's: not BSDIFF40, over its
  // cap, a block that is not bzip2 or is cut short, or a control triple
  // out of the builds' bounds):
  kPatch,
  // Why a manifest was refused (after the others, so that each code keeps
  // the number that logs and observers have seen):
  kThreshold,  // signed by fewer distinct pinned keys than the channel's threshold
  // How a download taken up where it stopped failed:
  kRange,  // the answer was not the rest of the build where it was asked for
  // Why a channel with its log on refused a manifest (QUILLMARSH_CHANNEL_LOG):
  kNotLogged,    // it is not the log's entry at its "log_index" under a checkpoint
  kLogForked,    // the log's checkpoint shrank, forked, or names another origin than the one accepted
  kUnwitnessed,  // the checkpoint is cosigned by fewer pinned witnesses than the threshold
};

// The result of an operation that can fail: empty on success, otherwise its
// kind, a code within that kind, what failed, and the library's or system's
// own text. Plain value; any thread may use its own copies.
class [[nodiscard]] Error {
 public:
  // Success.
  Error() = default;

  // `what` failed with errno value `err`. This is the one place where an
  // errno value becomes an error.
  static Error posix(std::string_view what, int err);
  // `what` failed with errno as the failing call left it.
  static Error fromErrno(std::string_view what);
  // Memory for `what` could not be had: kSystem with ENOMEM, wherever the
  // allocation was made (operator new, a library's own allocator).
  static Error outOfMemory(std::string_view what);
  // The HTTP client failed in `what` with CURLcode `code`; `detail` is its text.
  static Error httpClient(std::string_view what, int code, std::string_view detail);
  // The crypto library failed in `what` with `code` (0 where it gives none).
  static Error crypto(std::string_view what, int code, std::string_view detail);
  // The bytes are not what was pinned, as `mismatch` says.
  static Error verification(std::string_view what, Mismatch mismatch);
  // The caller's settings or arguments were refused before anything was done.
  static Error refused(std::string_view what);
  // A library or a function in it is not there; `detail` is the loader's text.
  static Error notFound(std::string_view what, std::string_view detail);
  // An address `what` was refused by libcurl's URL parser with CURLUcode `code`.
  static Error url(std::string_view what, int code);
  // The caller stopped `what` before it was done.
  static Error cancelled(std::string_view what);
  // The server answered `what` with HTTP status `status`; `detail` says
  // what that left undone.
  static Error httpStatus(std::string_view what, long status, std::string_view detail);
  // The program's file `file` belongs to `package` of `manager`.
  static Error packageManaged(std::string_view file, PackageManager manager, std::string_view package);
  // This user cannot replace `file` in `folder`, as errno value `err` says.
  static Error notReplaceable(std::string_view file, std::string_view folder, int err);

  bool ok() const { return kind_ == ErrorKind::kNone; }
  ErrorKind kind() const { return kind_; }
  // The code within kind(); 0 on success.
  int code() const { return code_; }
  // True when this is a verification failure of that kind.
  bool is(Mismatch mismatch) const {
    return kind_ == ErrorKind::kVerification && code_ == static_cast<int>(mismatch);
  }
  // What failed; empty on success.
  const std::string& what() const { return what_; }
  // The library's or system's own text, or what the kind says it holds
  // (a package's name, a folder); may be empty.
  const std::string& detail() const { return detail_; }
  // "what: detail (kind code)" for diagnostics, naming the code's space,
  // e.g. "GET http://x/: Timeout was reached (http client CURLcode 28)";
  // "ok" on success.
  std::string toString() const;

 private:
  Error(ErrorKind kind, std::string_view what, int code, std::string_view detail);

  std::string what_;
  std::string detail_;
  int code_ = 0;
  ErrorKind kind_ = ErrorKind::kNone;
};

// The kind's name, for logs: "system", "http client", "crypto",
// "verification", "refused", "not found", "url", "cancelled", "http
// status", "package managed", "not replaceable"; "none" for success.
std::string_view errorKindName(ErrorKind kind);

// The manager's name, for people: "dpkg", "rpm", "Homebrew", "snap",
// "flatpak"; "package manager" for a code that is none of them.
std::string_view packageManagerName(PackageManager manager);

// The space the kind's codes are read in: "errno", "CURLcode", "library
// code", "Mismatch", "CURLUcode", "code" (an HTTP status's); empty for
// kinds whose code is always 0.
std::string_view errorCodeSpace(ErrorKind kind);

}  // namespace quillmarsh

#endif  // C++17 or later
