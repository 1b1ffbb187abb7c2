#pragma once

// Needs C++17 or later: an older standard is refused here, once, before
// anything it could not read.
#if __cplusplus < 201703L
#ifndef QUILLMARSH_REFUSED_STANDARD
#define QUILLMARSH_REFUSED_STANDARD
#error "quillmarsh needs C++17 or later: compile with -std=c++17 or newer"
#endif
#else

// The plain values the library's calls take and report: a release, its
// patches, the pin a download is checked against, and a transfer's limits.
// Part of quillmarsh/updater.hpp; include that.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quillmarsh {

struct ReleaseTree;  // a folder build's listing: the library's own

// How a patch is written (the entry's "format").
enum class PatchFormat {
  // One or more zstd frames, each decoded with the whole older build as its
  // reference prefix, whose outputs, concatenated, are the release's bytes
  // (what `zstd -d --patch-from=OLD` decodes). Each frame declares its
  // content size, at most 2 MiB, so that what decoding it takes is known
  // before it begins. Decoded as it arrives.
  kZstd,
  // bsdiff's BSDIFF40 (what the `bsdiff` command writes): a header, then
  // bzip2 blocks of control triples, of differences against the older
  // build and of extra bytes. Read whole (at most 16 MiB, and no more than
  // the release's size), its digest checked, and only then applied.
  kBsdiff,
};

// A patch to a release from one older build.
struct Patch {
  std::string from;        // the older build's SHA-256, 64 hex digits
  std::string url;         // an absolute http:// or https:// address
  std::string sha256;      // the patch's own SHA-256, 64 hex digits
  std::uint64_t size = 0;  // the patch's exact length in bytes
  // Other addresses of the same bytes, absolute, tried after `url` when it
  // fails (a copy's own order; see Release::mirrors).
  std::vector<std::string> mirrors = {};
  PatchFormat format = PatchFormat::kZstd;
};

// What the publisher said of one release (tools/publish --notes), as the
// signed manifest carries it: nothing of it comes from anywhere else.
struct ReleaseNote {
  std::string version;  // SemVer
  std::string date;     // the day it was published, YYYY-MM-DD (UTC)
  std::string text;     // UTF-8 text or Markdown, at most 64 KiB, as written
};

// A time of day in local time, as minutes since midnight, each from 0 to
// 1439: from `start` up to (not including) `end`. One whose end is before
// its start runs across midnight (22:00-02:00); one whose start is its end
// is empty, which means any time.
struct DailyWindow {
  std::chrono::minutes start{0};
  std::chrono::minutes end{0};
  bool empty() const { return start == end; }
};

// A build to be at: its version, where it is fetched, and what its bytes
// must be. The pinned target of a build, the entry of a channel's accepted
// manifest, and the manifest's build are each one of these.
struct Release {
  std::string version;
  std::string url;         // an absolute http:// or https:// address
  std::string sha256;      // 64 hex digits, either case
  std::uint64_t size = 0;  // exact length in bytes
  // A channel's: patches to this build from older ones, each tried when
  // the file to be replaced is its `from`. A pinned target has none.
  std::vector<Patch> patches = {};
  // A channel's: the versions (SemVer) whose copies take this build
  // although it is older, a signed way back from a bad release
  // (`"downgrade": {"from": [...]}`). A copy on any other version takes
  // only a newer one. A pinned target has none.
  std::vector<std::string> downgrade_from = {};
  // A channel's: other addresses of the same bytes, absolute, each as safe
  // as `url` since the digest is checked whatever sends them. `url` is
  // tried first, then these in an order of each copy's own (spread by its
  // identity, the same at every attempt). A pinned target has none.
  std::vector<std::string> mirrors = {};
  // A channel's: the notes of the releases this copy would move across,
  // newest first: every version newer than the one it runs and not newer
  // than this one that the manifest keeps notes of (a release published
  // without notes has none). Taken from the signed manifest alone.
  std::vector<ReleaseNote> notes = {};
  // True when the manifest no longer keeps the notes of every release
  // between the running version and this one (it keeps those of its last
  // few releases): `notes` is then what there is, the newest.
  bool notes_partial = false;
  // A channel's: the publisher marked this release critical (tools/publish
  // --critical), a fix its users should have at once. The updater treats
  // it as any other; a program decides (see docs/embedding.md).
  bool critical = false;
  // The bytes this copy will fetch for it: the size of the patch listed
  // from the very bytes of its own file, in a format it decodes, or else
  // `size`. Filled in by the cycle when it offers or takes the release
  // (0 elsewhere); a patch that fails falls back to the whole build.
  std::uint64_t fetch_size = 0;
  // A channel's folder build (UpdateSettings::tree_root): every file, link
  // and empty folder of the release, as its entry signed them, checked;
  // then `url` and `sha256` are empty and `size` is the files' total.
  // Null for a one-file build. Shared, never changed once read.
  std::shared_ptr<const ReleaseTree> tree = {};
};

// How the program is restarted into a new build. kSpawn starts it as a
// new process beside this one, which stays (holding the terminal, so that
// Ctrl+C reaches both). kExec replaces this process's image with it in the
// same process id, with the same arguments, so that a service manager
// (systemd, supervisord, runit) keeps supervising the one process it
// started. See UpdateSettings::restart.
enum class Restart { kSpawn, kExec };

// What a downloaded body must be, byte for byte: pinned by the caller, who
// got both from the build it publishes (tools/publish prints them).
struct TargetBuild {
  std::string sha256;      // 64 hex digits, either case
  std::uint64_t size = 0;  // exact length in bytes; 0 refuses every body
};

// Limits on one transfer.
struct TransferLimits {
  std::chrono::seconds connect_timeout{30};  // a connection not made by then fails
  // A transfer fails once it has averaged less than `min_bytes_per_second`
  // for `stall_time`: one that stops, and one that trickles, alike.
  std::chrono::seconds stall_time{60};
  long min_bytes_per_second = 1024;
};

}  // namespace quillmarsh

#endif  // C++17 or later
