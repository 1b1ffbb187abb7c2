#pragma once

// Staged rollout: which copies take a release that the publisher lets reach
// only a share of the fleet. Each copy has a bucket in [0, 100) per
// release, from its own identity; it takes the release when its bucket is
// under the release's percent. Nothing about it is sent anywhere.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmarsh {

// A release's share of the fleet as its entry's "rollout" gives it: one
// percent in force from the start ({"percent": N}), or a schedule of steps
// from a start time ({"start": T, "steps": [[hours, percent], ...]}), each
// step's percent in force from its hour after the start.
struct RolloutPlan {
  // A plan of one percent, 0 to 100, in force at any time.
  static RolloutPlan fixed(int percent) { return RolloutPlan{false, 0, {{0, percent}}}; }

  // The percent in force at `now` (seconds since the epoch, by the copy's
  // clock): a fixed plan's at any time; a schedule's that of the last step
  // whose time has come, 0 before the first.
  int percentAt(std::int64_t now) const;

  bool scheduled = false;
  std::int64_t start = 0;  // seconds since the epoch; a schedule's only
  // (seconds after `start`, percent): both rising from step to step.
  std::vector<std::pair<std::int64_t, int>> steps{{0, 100}};
};

// The identity of the installed copy whose file is `executable`: this
// machine's id (platform::machineId), or its host name where it has none
// (a container without /etc/machine-id), and the file's absolute path, one
// per line, so that copies at different paths differ and one copy is the
// same at every check and after a restart. Any thread.
std::string installIdentity(const std::string& executable);

// The identity of a copy at `path` on a machine of id `machine_id` and name
// `host_name`: installIdentity's text, from its parts.
std::string identityOf(const std::string& machine_id, const std::string& host_name, const std::string& path);

// The bucket of `identity` for the release `version`: the first eight
// bytes of SHA-256(identity, "\n", version) as a big-endian number, modulo
// 100. -1 when the digest cannot be had. Any thread.
int rolloutBucket(std::string_view identity, std::string_view version);

// Whether the copy of `identity` takes `version` when `percent` of the
// fleet may: always at 100, never at 0 (a halted rollout), and otherwise
// when its bucket is under the percent. Any thread.
bool inRollout(std::string_view identity, std::string_view version, int percent);

}  // namespace quillmarsh
