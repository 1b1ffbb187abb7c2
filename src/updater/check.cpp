#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <random>
#include <thread>

#include "quillmarsh/updater.hpp"
#include "updater/notify.hpp"

namespace quillmarsh {
namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

bool versionsDiffer(std::string_view running, std::string_view target) { return running != target; }

Error findProgram(std::string_view argument_zero, const char* search_path, std::string* out) {
  if (argument_zero.empty()) return Error::posix("find program", ENOENT);
  if (argument_zero.find('/') != std::string_view::npos) {
    *out = std::string(argument_zero);
    return {};
  }
  std::string dirs = search_path != nullptr ? search_path : "/bin:/usr/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + std::string(argument_zero);
    if (isExecutableFile(candidate)) {
      *out = std::move(candidate);
      return {};
    }
    start = end + 1;
  }
  return Error::posix("find " + std::string(argument_zero) + " on the search path", ENOENT);
}

namespace {

// A channel period spread at random by up to ±10%, so that copies started
// together do not fetch together.
std::chrono::steady_clock::duration spread(std::chrono::seconds period, std::mt19937_64* random) {
  std::uniform_real_distribution<double> factor(0.9, 1.1);
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(static_cast<double>(period.count()) * factor(*random)));
}

// A seed that differs between copies started together: the system's
// entropy, or the clock and the process where there is none to be had.
std::uint64_t spreadSeed() {
  try {
    return std::random_device{}();
  } catch (const std::exception&) {
    return static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
           static_cast<std::uint64_t>(::getpid());
  }
}

// One attempt: the target over the file that `argument_zero` runs, then the
// restart. True once the download succeeded, whether or not the start did.
bool attempt(const UpdateSettings& settings, const std::string& argument_zero, std::string_view version,
             const std::string& url, const TargetBuild& target) {
  UpdateObserver* observer = settings.observer.get();
  notify(observer, [&](UpdateObserver& o) { o.onUpdateBegun(version); });
  // Replace the very file a restart would run, so the new process is the
  // new build even when argument zero was found on the search path.
  std::string program;
  Error err = findProgram(argument_zero, std::getenv("PATH"), &program);
  if (err.ok()) err = downloadFile(url, program, target, settings.limits);
  if (!err.ok()) {
    notify(observer, [&](UpdateObserver& o) { o.onAttemptFailed(err); });
    return false;
  }
  (void)restart(argument_zero, program, observer);
  return true;
}

// The cycle with the target fixed in the settings.
void followPinned(const UpdateSettings& settings, const std::string& argument_zero) {
  const TargetBuild target{settings.target_sha256, settings.target_size};
  for (;;) {
    std::this_thread::sleep_for(settings.period);
    notify(settings.observer.get(), [&](UpdateObserver& o) { o.onCheck(settings.running_version); });
    if (!versionsDiffer(settings.running_version, settings.target_version)) continue;
    if (attempt(settings, argument_zero, settings.target_version, settings.url, target)) return;
  }
}

// The cycle with the target from the channel's manifest in force.
void followChannel(const UpdateSettings& settings, const std::string& argument_zero) {
  UpdateObserver* observer = settings.observer.get();
  Channel channel(settings.channel, settings.running_version, settings.limits);
  std::mt19937_64 random(spreadSeed());
  auto next_fetch = std::chrono::steady_clock::now();  // the first cycle fetches
  for (;;) {
    std::this_thread::sleep_for(settings.period);
    notify(observer, [&](UpdateObserver& o) { o.onCheck(settings.running_version); });
    if (std::chrono::steady_clock::now() >= next_fetch) {
      const Error err = channel.refresh(nullptr);
      notify(observer, [&](UpdateObserver& o) { o.onManifestChecked(err); });
      next_fetch = std::chrono::steady_clock::now() + spread(settings.channel.period, &random);
    }
    ChannelEntry entry;
    if (!channel.current(&entry) || compareSemVer(entry.version, settings.running_version) <= 0) continue;
    if (attempt(settings, argument_zero, entry.version, entry.url, TargetBuild{entry.sha256, entry.size}))
      return;
  }
}

}  // namespace

void updateTest(const UpdateSettings& settings, const std::string& argument_zero) {
  if (settings.channel.url.empty()) {
    followPinned(settings, argument_zero);
  } else {
    followChannel(settings, argument_zero);
  }
}

}  // namespace quillmarsh
