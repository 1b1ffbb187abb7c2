#include <algorithm>

#include "base/text.hpp"
#include "quillmarsh/version.hpp"

namespace quillmarsh {
namespace {

bool isIdentifierChar(char c) { return isAlnum(c) || c == '-'; }

// A number of the version core, or a numeric pre-release identifier.
bool isNumber(std::string_view s) { return isDigits(s) && (s.size() == 1 || s[0] != '0'); }

// Calls `each` on every dot-separated identifier; false when one is empty
// or `each` refuses it.
template <typename Each>
bool forEachIdentifier(std::string_view s, Each each) {
  for (;;) {
    const size_t dot = s.find('.');
    const std::string_view id = s.substr(0, dot);
    if (id.empty() || !each(id)) return false;
    if (dot == std::string_view::npos) return true;
    s.remove_prefix(dot + 1);
  }
}

struct Parts {
  std::string_view core;
  std::string_view pre;  // empty when there is none
  bool has_pre = false;
};

Parts split(std::string_view v) {
  Parts p;
  v = v.substr(0, v.find('+'));
  const size_t dash = v.find('-');
  p.core = v.substr(0, dash);
  if (dash != std::string_view::npos) {
    p.pre = v.substr(dash + 1);
    p.has_pre = true;
  }
  return p;
}

// Numbers without leading zeros compare by length, then digit by digit.
int compareNumbers(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

int compareIdentifiers(std::string_view a, std::string_view b) {
  const bool an = isDigits(a);
  const bool bn = isDigits(b);
  if (an && bn) return compareNumbers(a, b);
  if (an != bn) return an ? -1 : 1;  // numeric identifiers come first
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

// Compares two dot-separated lists identifier by identifier; a shorter list
// that is a prefix of the other comes first.
template <typename Compare>
int compareLists(std::string_view a, std::string_view b, Compare cmp) {
  for (;;) {
    const size_t da = a.find('.');
    const size_t db = b.find('.');
    if (int c = cmp(a.substr(0, da), b.substr(0, db)); c != 0) return c;
    if (da == std::string_view::npos || db == std::string_view::npos) {
      return da == db ? 0 : (da == std::string_view::npos ? -1 : 1);
    }
    a.remove_prefix(da + 1);
    b.remove_prefix(db + 1);
  }
}

}  // namespace

bool isSemVer(std::string_view version) {
  const size_t plus = version.find('+');
  if (plus != std::string_view::npos) {
    const std::string_view build = version.substr(plus + 1);
    if (!forEachIdentifier(
            build, [](std::string_view id) { return std::all_of(id.begin(), id.end(), isIdentifierChar); }))
      return false;
  }
  const Parts p = split(version);
  int numbers = 0;
  if (!forEachIdentifier(p.core, [&](std::string_view id) { return ++numbers <= 3 && isNumber(id); }) ||
      numbers != 3)
    return false;
  if (!p.has_pre) return true;
  return forEachIdentifier(p.pre, [](std::string_view id) {
    if (!std::all_of(id.begin(), id.end(), isIdentifierChar)) return false;
    return !isDigits(id) || isNumber(id);
  });
}

int compareSemVer(std::string_view a, std::string_view b) {
  const Parts pa = split(a);
  const Parts pb = split(b);
  if (int c = compareLists(pa.core, pb.core, compareNumbers); c != 0) return c;
  // A pre-release comes before the release itself.
  if (pa.has_pre != pb.has_pre) return pa.has_pre ? -1 : 1;
  if (!pa.has_pre) return 0;
  return compareLists(pa.pre, pb.pre, compareIdentifiers);
}

bool versionsDiffer(std::string_view running, std::string_view target) { return running != target; }

}  // namespace quillmarsh
