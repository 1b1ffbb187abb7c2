// bench/tree's client: one update as the check cycle makes it, timed: of
// one file (the whole build fetched over it), or of a folder (staged
// beside it, its unchanged files cloned and the changed ones fetched,
// swapped in, the former folder removed).
//
//   quillmarsh_tree_bench file FILE URL SHA256 SIZE
//   quillmarsh_tree_bench tree LIVE NEW BLOBS_URL
//
// A folder's listing is NEW's files as they are (each one's blob at
// BLOBS_URL + its SHA-256); LIVE becomes NEW. Prints "seconds S cleanup
// C" (S until the new build is in place: the file renamed, the folder
// swapped in; C, a folder's, the former folder's removal at its commit,
// after a probation), each phase of a folder's on standard error, and
// exits 0; or the error and exits 1.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "base/clock.hpp"
#include "updater/install/tree_stage.hpp"
#include "updater/net/mirrors.hpp"
#include "updater/net/transport.hpp"
#include "updater/transfer/release_download.hpp"
#include "updater/transfer/tree_download.hpp"
#include "updater/trust/sha256.hpp"
#include "updater/trust/tree_entry.hpp"

namespace {

using quillmarsh::Error;

std::string digestOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string hex;
  (void)quillmarsh::sha256Hex(bytes, &hex);
  return hex;
}

// Every file under `top`/`under`, into `tree`.
// NOLINTNEXTLINE(misc-no-recursion): one call a folder level
void list(const std::string& top, const std::string& under, quillmarsh::ReleaseTree* tree) {
  DIR* d = ::opendir((top + "/" + under).c_str());
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string rel = under.empty() ? name : under + "/" + name;
    struct stat st {};
    if (::lstat((top + "/" + rel).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      list(top, rel, tree);
    } else if (S_ISREG(st.st_mode)) {
      const auto size = static_cast<std::uint64_t>(st.st_size);
      tree->files.push_back({rel, size, digestOf(top + "/" + rel), (st.st_mode & 0111) != 0, {}});
      tree->total_size += size;
      if (tree->exe.empty() && (st.st_mode & 0111) != 0) tree->exe = rel;
    }
  }
  ::closedir(d);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (!((mode == "file" && argc == 6) || (mode == "tree" && argc == 5))) {
    (void)std::fprintf(stderr, "usage: %s file FILE URL SHA256 SIZE | tree LIVE NEW BLOBS_URL\n", argv[0]);
    return 2;
  }
  quillmarsh::HttpTransport transport;
  std::atomic<bool> cancel{false};
  const quillmarsh::TransferLimits limits;
  quillmarsh::HostHolds holds;
  const std::string path = argv[2];
  const quillmarsh::DownloadSeat seat{
      &path, &transport, &quillmarsh::systemClock(), &cancel, &limits, nullptr, &holds, nullptr};
  Error e;
  std::chrono::duration<double> took{};
  double cleanup = 0;  // a folder's: the former folder's removal, once committed
  if (mode == "file") {
    const quillmarsh::Release target{"2.0.0", argv[3], argv[4], std::strtoull(argv[5], nullptr, 10)};
    const auto start = std::chrono::steady_clock::now();
    quillmarsh::ReleaseDownload download(seat);
    e = download.stage(target, "bench", nullptr, nullptr);
    took = std::chrono::steady_clock::now() - start;
  } else {
    auto tree = std::make_shared<quillmarsh::ReleaseTree>();
    list(argv[3], "", tree.get());
    tree->blobs = argv[4];
    quillmarsh::Release target{"2.0.0", "", "", tree->total_size};
    target.tree = tree;
    using Clock = std::chrono::steady_clock;
    Clock::time_point at[5];
    at[0] = Clock::now();
    quillmarsh::StagedTree staged;
    e = quillmarsh::StagedTree::create(path, &staged);
    if (e.ok()) e = quillmarsh::stageTree(target, "bench", seat, &staged, nullptr);
    at[1] = Clock::now();
    if (e.ok()) e = staged.seal(*tree);
    at[2] = Clock::now();
    if (e.ok()) e = staged.swapIn();
    at[3] = Clock::now();
    if (e.ok()) e = staged.commit();
    at[4] = Clock::now();
    took = at[3] - at[0];
    const auto s = [&](int i) { return std::chrono::duration<double>(at[i + 1] - at[i]).count(); };
    cleanup = s(3);
    (void)std::fprintf(stderr, "staged %.6f sealed %.6f swapped %.6f removed %.6f\n", s(0), s(1), s(2), s(3));
  }
  if (!e.ok()) {
    (void)std::fprintf(stderr, "%s\n", e.toString().c_str());
    return 1;
  }
  (void)std::printf("seconds %.6f cleanup %.6f\n", took.count(), cleanup);
  return 0;
}
