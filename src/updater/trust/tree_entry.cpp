/*
 * Checks a release's folder listing from its text alone, without touching the disk. checkTree
 * first gathers the paths of files, links and folders, refusing bad or repeated ones, then looks
 * for entries placed under a file or link. With the links all known, follow walks each target name
 * by name to see that it stays inside the folder. The program entry is checked last, and the first
 * problem found ends the check.
 */
#include "updater/trust/tree_entry.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

namespace quillmarsh {
namespace {

// Links followed, one after another, before a target counts as a loop.
constexpr int kMaxLinksFollowed = 40;

Error refuse(const std::string& what) {
  return Error::verification("manifest: the folder's " + what, Mismatch::kNoBuild);
}

// The views point into `path`, which must outlive them. Empty names are kept: "a//b" gives "a",
// "", "b", and "/a" gives "", "a", which is how isTreePath notices stray slashes.
std::vector<std::string_view> namesOf(std::string_view path) {
  std::vector<std::string_view> names;
  size_t from = 0;
  for (;;) {
    const size_t slash = path.find('/', from);
    names.push_back(
        path.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from));
    if (slash == std::string_view::npos) return names;
    from = slash + 1;
  }
}

std::string joined(const std::vector<std::string>& names) {
  std::string path;
  for (const std::string& n : names) path.append(path.empty() ? "" : "/").append(n);
  return path;
}

// Where `target`, read from the folder `at` (names from the root), leads
// once the folder's own `links` on the way are followed: nullopt when it
// climbs above the root, is absolute, or follows more than the links
// `budget` allows.
// NOLINTNEXTLINE(misc-no-recursion): once a link followed, at most kMaxLinksFollowed deep
std::optional<std::vector<std::string>> follow(std::vector<std::string> at, std::string_view target,
                                               const std::map<std::string, std::string>& links, int* budget) {
  if (target.empty() || target.front() == '/') return std::nullopt;
  for (std::string_view name : namesOf(target)) {
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      // From folder "a", "../b" leads to "b", while "../../b" finds nothing left to remove and is
      // refused.
      if (at.empty()) return std::nullopt;
      at.pop_back();
      continue;
    }
    at.emplace_back(name);
    // A name that is no listed link is taken as an ordinary one, listed or not, so a target that
    // does not exist still passes if it stays inside.
    auto link = links.find(joined(at));
    if (link == links.end()) continue;
    // The count is shared through the pointer by the whole walk: 40 links pass and the 41st fails.
    // That also ends a loop such as a -> b, b -> a.
    if (--*budget < 0) return std::nullopt;
    // A link's target is read from the folder holding the link. With "a/l" -> "../b", walking
    // "l/c" from "a" drops "l", follows to "b" and goes on to "b/c".
    at.pop_back();
    auto led = follow(std::move(at), link->second, links, budget);
    if (!led) return std::nullopt;
    at = std::move(*led);
  }
  return at;
}

}  // namespace

bool isTreePath(const std::string& path) {
  if (path.empty() || path.size() > kMaxTreePath || path.find('\0') != std::string::npos) return false;
  const auto names = namesOf(path);
  return std::none_of(names.begin(), names.end(), [](std::string_view name) {
    return name.empty() || name == "." || name == ".." || name.size() > kMaxTreeName;
  });
}

Error checkTree(const ReleaseTree& tree) {
  const size_t entries = tree.files.size() + tree.links.size() + tree.dirs.size();
  if (entries > kMaxTreeEntries)
    return refuse("listing has " + std::to_string(entries) + " entries, more than " +
                  std::to_string(kMaxTreeEntries));
  // Every path once, whatever it is; files and links may hold nothing under them.
  std::set<std::string> paths;
  std::set<std::string> leaves;
  std::map<std::string, std::string> links;
  const auto add = [&](const std::string& path, const char* kind, bool leaf) -> Error {
    if (!isTreePath(path)) return refuse(std::string(kind) + " \"" + path + "\" is not a path inside it");
    // One set for all three kinds, so a file and a folder of the same path also clash.
    if (!paths.insert(path).second) return refuse("path \"" + path + "\" is listed twice");
    if (leaf) leaves.insert(path);
    return {};
  };
  for (const TreeFile& f : tree.files) {
    if (Error e = add(f.path, "file", true); !e.ok()) return e;
  }
  for (const TreeLink& l : tree.links) {
    if (Error e = add(l.path, "link", true); !e.ok()) return e;
    links.emplace(l.path, l.target);
  }
  for (const std::string& d : tree.dirs) {
    if (Error e = add(d, "folder", false); !e.ok()) return e;
  }
  for (const std::string& path : paths) {
    // Tries each folder above the path: for "a/b/c" these are "a" and "a/b".
    for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      const std::string above = path.substr(0, slash);
      if (leaves.count(above) != 0)
        return refuse("path \"" + path + "\" lies under \"" + above + "\", which is " +
                      (links.count(above) != 0 ? "a link" : "a file"));
    }
  }
  // Needs the full map of links, since a target may pass through a link listed later.
  for (const TreeLink& l : tree.links) {
    if (l.target.size() > kMaxTreePath || l.target.find('\0') != std::string::npos)
      return refuse("link \"" + l.path + "\" has a target that is no path");
    std::vector<std::string> at;
    for (std::string_view name : namesOf(l.path)) at.emplace_back(name);
    // Drops the link's own name, leaving its folder: "a/b/l" starts from "a/b".
    at.pop_back();
    int budget = kMaxLinksFollowed;
    if (!follow(std::move(at), l.target, links, &budget))
      return refuse("link \"" + l.path + "\" -> \"" + l.target + "\" leads outside it");
  }
  // Searches the files alone, so a link to the program does not do as `exe`.
  const auto exe = std::find_if(tree.files.begin(), tree.files.end(),
                                [&](const TreeFile& f) { return f.path == tree.exe; });
  if (exe == tree.files.end() || !exe->exec)
    return refuse("program \"" + tree.exe + "\" is not one of its executable files");
  return {};
}

}  // namespace quillmarsh
