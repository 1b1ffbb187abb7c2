#include "updater/trust/rollout.hpp"

#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>

#include "base/platform.hpp"
#include "updater/trust/sha256.hpp"

namespace quillmarsh {

std::string installIdentity(const std::string& executable) {
  std::string path = executable;
  // The file's own path, links resolved, where it can be had; otherwise
  // the path as given, made absolute against the working directory.
  struct FreeChars {
    void operator()(char* p) const { std::free(p); }  // NOLINT(cppcoreguidelines-no-malloc): realpath's
  };
  const std::unique_ptr<char, FreeChars> real(::realpath(executable.c_str(), nullptr));
  if (real) {
    path = real.get();
  } else if (!path.empty() && path[0] != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) != nullptr) path = std::string(cwd) + "/" + path;
  }
  return identityOf(platform::machineId(), platform::hostName(), path);
}

std::string identityOf(const std::string& machine_id, const std::string& host_name, const std::string& path) {
  return (machine_id.empty() ? host_name : machine_id) + "\n" + path;
}

int rolloutBucket(std::string_view identity, std::string_view version) {
  std::uint64_t n = 0;
  if (!digestPrefix(std::string(identity) + "\n" + std::string(version), &n)) return -1;
  return static_cast<int>(n % 100);
}

int RolloutPlan::percentAt(std::int64_t now) const {
  if (!scheduled) return steps.empty() ? 0 : steps.front().second;
  int percent = 0;
  for (const auto& [after, share] : steps) {
    // A step's time, saturating: a start near the end of time never wraps.
    if (after > std::numeric_limits<std::int64_t>::max() - start || start + after > now) break;
    percent = share;
  }
  return percent;
}

bool inRollout(std::string_view identity, std::string_view version, int percent) {
  if (percent >= 100) return true;
  if (percent <= 0) return false;
  const int bucket = rolloutBucket(identity, version);
  return bucket >= 0 && bucket < percent;
}

}  // namespace quillmarsh
