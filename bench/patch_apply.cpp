// bench/patch's client: one update of FILE as the check cycle makes it,
// whole or through a patch, timed, with its peak anonymous memory sampled
// from /proc/self/status every millisecond (the old build's mapped pages
// are file pages, and do not count).
//
//   quillmarsh_patch_bench whole FILE URL SHA256 SIZE
//   quillmarsh_patch_bench patch FILE URL SHA256 SIZE PATCH_URL PATCH_SHA256 PATCH_SIZE [zstd|bsdiff]
//
// Prints "seconds S peak_anon_kib A peak_rss_kib R" and exits 0, or the
// error and exits 1.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "base/mapped_file.hpp"
#include "quillmarsh/updater.hpp"
#include "updater/net/transport.hpp"
#include "updater/transfer/intake.hpp"
#include "updater/transfer/transfer.hpp"

namespace {

long rssAnonKib() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long value = 0;
  while (status >> key) {
    if (key == "RssAnon:") {
      status >> value;
      return value;
    }
    status.ignore(1 << 10, '\n');
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using quillmarsh::Error;
  const std::string mode = argc > 1 ? argv[1] : "";
  if (!((mode == "whole" && argc == 6) || (mode == "patch" && (argc == 9 || argc == 10)))) {
    std::fprintf(
        stderr,
        "usage: %s whole|patch FILE URL SHA256 SIZE [PATCH_URL PATCH_SHA256 PATCH_SIZE [zstd|bsdiff]]\n",
        argv[0]);
    return 2;
  }
  const std::string file = argv[2];
  const quillmarsh::TargetBuild target{argv[4], std::strtoull(argv[5], nullptr, 10)};
  std::atomic<bool> done{false};
  std::atomic<long> peak{rssAnonKib()};
  std::thread sampler([&] {
    while (!done) {
      const long now = rssAnonKib();
      if (now > peak) peak = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const auto start = std::chrono::steady_clock::now();
  Error err;
  quillmarsh::HttpTransport transport;
  quillmarsh::Transfer transfer;
  if (mode == "whole") {
    err = transfer.run(
        transport, argv[3], quillmarsh::BodyKey{target.sha256, target.size, target.sha256},
        [&](std::unique_ptr<quillmarsh::Intake>* out) { return quillmarsh::stageBuild(file, target, out); },
        {}, {});
  } else {
    quillmarsh::MappedFile old;
    err = quillmarsh::MappedFile::open(file, &old);
    quillmarsh::Patch patch{"", argv[6], argv[7], std::strtoull(argv[8], nullptr, 10)};
    if (argc == 10 && std::string(argv[9]) == "bsdiff") patch.format = quillmarsh::PatchFormat::kBsdiff;
    if (err.ok())
      err = transfer.run(
          transport, patch.url,
          quillmarsh::BodyKey{patch.sha256, patch.size, target.sha256, old.data(), old.size(), "patch"},
          [&](std::unique_ptr<quillmarsh::Intake>* out) {
            return quillmarsh::decodePatch(patch, old.data(), old.size(), file, target, out);
          },
          {}, {});
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  done = true;
  sampler.join();
  if (!err.ok()) {
    std::fprintf(stderr, "%s\n", err.toString().c_str());
    return 1;
  }
  rusage usage{};
  (void)getrusage(RUSAGE_SELF, &usage);
  std::printf("seconds %.4f peak_anon_kib %ld peak_rss_kib %ld\n", seconds, peak.load(), usage.ru_maxrss);
  return 0;
}
