// Up-to-date channel checks in a loop, as a fleet of clients makes them:
// each thread follows the channel with a Channel of its own, one new
// connection per check (If-None-Match with the accepted ETag).
//
//   channel_check URL PUBLIC_KEY.pem THREADS SECONDS
//
// Prints one JSON line: checks made, seconds, and how many failed.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <quillmarsh/updater.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: channel_check URL PUBLIC_KEY.pem THREADS SECONDS\n");
    return 2;
  }
  std::ifstream in(argv[2]);
  std::stringstream pem;
  pem << in.rdbuf();
  quillmarsh::ChannelSettings settings;
  settings.url = argv[1];
  settings.keys_pem = {pem.str()};
  settings.program = "quillmarsh";
  settings.build_name = "quillmarsh-bench";
  const int threads = std::atoi(argv[3]);
  const auto duration = std::chrono::seconds(std::atoi(argv[4]));

  std::atomic<long> checks{0}, failed{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) {
    pool.emplace_back([&] {
      quillmarsh::Channel channel(settings, "1.0.0");
      quillmarsh::Release entry;
      if (!channel.refresh(&entry).ok()) ++failed;  // the first fetch takes the whole manifest
      while (!go) std::this_thread::yield();
      // At least one up-to-date check, then as many as the time allows.
      const auto end = std::chrono::steady_clock::now() + duration;
      do {
        if (!channel.refresh(&entry).ok()) ++failed;
        ++checks;
      } while (std::chrono::steady_clock::now() < end);
    });
  }
  const auto start = std::chrono::steady_clock::now();
  go = true;
  for (auto& t : pool) t.join();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("{\"checks\": %ld, \"seconds\": %.3f, \"failed\": %ld}\n", checks.load(), secs, failed.load());
  return failed == 0 ? 0 : 1;
}
