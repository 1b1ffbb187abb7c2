#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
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

void updateTest(const UpdateSettings& settings, const std::string& argument_zero) {
  const TargetBuild target{settings.target_sha256, settings.target_size};
  UpdateObserver* observer = settings.observer.get();
  for (;;) {
    std::this_thread::sleep_for(settings.period);
    notify(observer, [&](UpdateObserver& o) { o.onCheck(settings.running_version); });
    if (!versionsDiffer(settings.running_version, settings.target_version)) continue;
    notify(observer, [&](UpdateObserver& o) { o.onUpdateBegun(settings.target_version); });
    // Replace the very file a restart would run, so the new process is the
    // new build even when argument zero was found on the search path.
    std::string program;
    Error err = findProgram(argument_zero, std::getenv("PATH"), &program);
    if (err.ok()) err = downloadFile(settings.url, program, target, settings.limits);
    if (!err.ok()) {
      notify(observer, [&](UpdateObserver& o) { o.onAttemptFailed(err); });
      continue;
    }
    // Whether or not the child started, this process has done its update.
    (void)restart(argument_zero, program, observer);
    return;
  }
}

}  // namespace quillmarsh
