// embed: a small program that keeps itself current with quillmarsh. Its own
// version is built in; what to update to is read at start from a file
// beside the executable, "<executable>.update", of key=value lines:
//
//   target_version=1.1
//   url=http://updates.example.org/1.1/embed
//   sha256=<64 hex digits of the 1.1 build>
//   size=<its length in bytes>
//   period_seconds=5          (optional)
//
// Without that file it runs without updating.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <quillmarsh/updater.hpp>
#include <string>
#include <thread>

#ifndef EMBED_VERSION
#define EMBED_VERSION "0"
#endif

namespace {

std::map<std::string, std::string> readSettings(const std::string& path) {
  std::map<std::string, std::string> kv;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos && line[0] != '#') kv[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return kv;
}

}  // namespace

int main(int argc, char** argv) {
  std::printf("embed %s\n", EMBED_VERSION);
  std::fflush(stdout);
  const std::string argument_zero = argc > 0 ? argv[0] : "";

  // The settings live beside the file this process was started from.
  std::string program;
  if (!quillmarsh::findProgram(argument_zero, std::getenv("PATH"), &program).ok()) return 1;
  auto kv = readSettings(program + ".update");
  if (kv.count("target_version") == 0) {
    std::fprintf(stderr, "embed: no %s.update; not updating\n", program.c_str());
  } else {
    quillmarsh::UpdateSettings s;
    s.running_version = EMBED_VERSION;
    s.target_version = kv["target_version"];
    s.url = kv["url"];
    s.target_sha256 = kv["sha256"];
    s.target_size = std::strtoull(kv["size"].c_str(), nullptr, 10);
    if (kv.count("period_seconds") != 0)
      s.period = std::chrono::seconds(std::strtol(kv["period_seconds"].c_str(), nullptr, 10));
    // The cycle owns its copy of the settings; the thread may run on its own.
    std::thread(quillmarsh::updateTest, s, argument_zero).detach();
  }
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(60));
}
