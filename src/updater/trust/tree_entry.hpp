#pragma once

// A folder build's listing, as its manifest entry's "tree" signs it: every
// file (path, size, digest, whether it is executable, its patches), every
// symbolic link and every empty folder, and where the files' bytes are
// served. Read by readManifest (manifest.cpp), checked here.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "quillmarsh/error.hpp"
#include "quillmarsh/types.hpp"

namespace quillmarsh {

// The most entries (files, links and folders together) a listing may hold,
// the longest path or link target, in bytes, and the longest name between
// two '/'.
inline constexpr size_t kMaxTreeEntries = 20000;
inline constexpr size_t kMaxTreePath = 1024;
inline constexpr size_t kMaxTreeName = 255;

struct TreeFile {
  std::string path;  // relative, '/' between names (checkTree)
  std::uint64_t size = 0;
  std::string sha256;  // 64 hex digits, lowercase
  bool exec = false;   // given mode 0755 when set, 0644 when not
  // Patches to these bytes from the file at the same path in older
  // releases; their addresses relative to the manifest's until resolved.
  std::vector<Patch> patches;
};

struct TreeLink {
  std::string path;
  std::string target;  // as the link holds it: relative, and inside the folder
};

struct ReleaseTree {
  std::string exe;  // the program that runs the updater: one of `files`, executable
  // Where a file's bytes are served: this, then its sha256. Relative to
  // the manifest's address until the channel resolves it; `mirrors` are
  // other such prefixes, tried after it.
  std::string blobs;
  std::vector<std::string> mirrors;
  std::vector<TreeFile> files;
  std::vector<TreeLink> links;
  std::vector<std::string> dirs;  // the empty folders
  std::uint64_t total_size = 0;   // of every file, at most kMaxBuildSize (manifest.hpp)
};

// Whether `path` may name an entry of a folder: not empty, at most
// kMaxTreePath bytes, names of at most kMaxTreeName bytes between single
// '/', neither "." nor ".." nor a NUL among them, no '/' first or last.
bool isTreePath(const std::string& path);

// Empty when every entry of `tree` stays inside the folder, whatever
// signed it: each path isTreePath; no path listed twice, nor under a
// listed file or link (no write goes through a link, nor into a file);
// each link's target relative, and, followed from the link's folder
// through the folder's own links (at most 40 of them, a loop counting as
// leaving), never above the folder; `exe` one of the files, executable;
// at most kMaxTreeEntries entries. Otherwise kVerification kNoBuild,
// naming the entry. Any thread.
Error checkTree(const ReleaseTree& tree);

}  // namespace quillmarsh
