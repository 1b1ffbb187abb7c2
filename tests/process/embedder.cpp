// embedder: a program of an embedder's own, as tests/process/embed_test.py builds it
// against the installed package alone. It follows one channel with the
// library's defaults (probation 30 s, its health point at its first cycle)
// and writes every event it hears, with its process id, on standard
// output. SIGPIPE keeps its default. Told by its environment, which a build
// it restarts inherits:
//   EMBEDDER_CHANNEL     the channel's address
//   EMBEDDER_KEY         the channel's public key, a PEM file
//   EMBEDDER_PROBATION   seconds of probation, instead of the default
//   EMBEDDER_REAP=1      collects every child itself, as some programs do
//   EMBEDDER_STOP_AFTER  calls stop() this many seconds after a restart
//   EMBEDDER_CHDIR       changes into this folder once its updater started
//   EMBEDDER_WHEN_ASKED  installs only when asked (Install::kWhenAsked): asks
//                        at once (nothing is on offer yet), then this many
//                        seconds after the offer, twice
//   EMBEDDER_MAX_BPS     caps its downloads at this many bytes a second
//   EMBEDDER_WHEN_DOWNLOADED=install or stop: fetches first
//                        (Install::kWhenDownloaded); once the release is
//                        ready, says how many hidden files of its size lie beside
//                        its own, then installs it (saying how long until
//                        the restart) or stops
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <quillmarsh/updater.hpp>
#include <string>
#include <thread>
#include <vector>

#ifndef EMBEDDER_VERSION
#define EMBEDDER_VERSION "0.0.0"
#endif

namespace {

void say(const std::string& line) {
  std::printf("%d %s\n", static_cast<int>(::getpid()), line.c_str());
  std::fflush(stdout);
}

std::string describe(const quillmarsh::Error& e) {
  return e.ok() ? "ok" : std::string(quillmarsh::errorKindName(e.kind())) + " " + std::to_string(e.code());
}

class Log : public quillmarsh::UpdateObserver {
 public:
  void onCheck(std::string_view v) override { say("check " + std::string(v)); }
  void onUpdateBegun(std::string_view v) override { say("begun " + std::string(v)); }
  void onAttemptFailed(const quillmarsh::Error& e) override { say("failed " + describe(e)); }
  void onStarted(const quillmarsh::Error& e) override {
    say("started " + describe(e));
    std::lock_guard<std::mutex> lock(mu_);
    restarted_ = true;
    cv_.notify_all();
  }
  void onProbationPassed(std::string_view v) override { say("passed " + std::string(v)); }
  void onUpdateAvailable(const quillmarsh::Release& r) override {
    say("offer " + r.version);
    std::lock_guard<std::mutex> lock(mu_);
    offered_ = true;
    cv_.notify_all();
  }
  void onUpdateReady(const quillmarsh::Release& r) override {
    // The hidden files beside the program's file with the release's size:
    // its staged copy, already whole.
    int staged = 0;
    const std::string dir = program_.substr(0, program_.rfind('/'));
    if (DIR* d = ::opendir(dir.c_str())) {
      while (const dirent* e = ::readdir(d)) {
        struct stat st {};
        const std::string path = dir + "/" + e->d_name;
        if (e->d_name[0] == '.' && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            static_cast<std::uint64_t>(st.st_size) == r.size)
          ++staged;
      }
      ::closedir(d);
    }
    say("ready " + r.version + " staged " + std::to_string(staged));
    std::lock_guard<std::mutex> lock(mu_);
    offered_ = true;
    cv_.notify_all();
  }
  void onRestart(std::string_view, const std::vector<std::string>&) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (asked_ != std::chrono::steady_clock::time_point{})
      say("restart after " +
          std::to_string(
              std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked_)
                  .count()) +
          " ms");
  }
  // The install is asked now.
  void asked() {
    std::lock_guard<std::mutex> lock(mu_);
    asked_ = std::chrono::steady_clock::now();
  }
  std::string program_;
  void onProgress(std::string_view v, std::uint64_t bytes, std::uint64_t total) override {
    say("progress " + std::string(v) + " " + std::to_string(bytes) + " " + std::to_string(total));
  }
  void onRollback(std::string_view v, const quillmarsh::Error& e) override {
    say("rollback " + std::string(v) + " " + describe(e));
  }
  void onProbationAbandoned(std::string_view v, const quillmarsh::Error& e) override {
    say("abandoned " + std::string(v) + " " + describe(e));
  }

  // Blocks until a release was offered.
  void awaitOffer() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return offered_; });
  }

  // Blocks until a restart was tried.
  void awaitRestart() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return restarted_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool restarted_ = false;
  bool offered_ = false;
  std::chrono::steady_clock::time_point asked_{};
};

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

}  // namespace

int main(int argc, char** argv) {
  say("embedder " EMBEDDER_VERSION);
  std::ifstream key(env("EMBEDDER_KEY"));
  quillmarsh::UpdateSettings s;
  s.running_version = EMBEDDER_VERSION;
  s.channel.url = env("EMBEDDER_CHANNEL");
  s.channel.keys_pem = {std::string(std::istreambuf_iterator<char>(key), std::istreambuf_iterator<char>())};
  s.channel.program = "quillmarsh";
  s.channel.build_name = env("EMBEDDER_BUILD_NAME");
  s.channel.period = std::chrono::seconds(1);
  if (!env("EMBEDDER_PROBATION").empty())
    s.probation = std::chrono::seconds(std::atoi(env("EMBEDDER_PROBATION").c_str()));
  auto log = std::make_shared<Log>();
  s.observer = log;
  const bool when_asked = !env("EMBEDDER_WHEN_ASKED").empty();
  if (when_asked) s.install = quillmarsh::Install::kWhenAsked;
  const std::string when_downloaded = env("EMBEDDER_WHEN_DOWNLOADED");
  if (!when_downloaded.empty()) s.install = quillmarsh::Install::kWhenDownloaded;
  if (!env("EMBEDDER_MAX_BPS").empty())
    s.max_bytes_per_second = std::strtoull(env("EMBEDDER_MAX_BPS").c_str(), nullptr, 10);
  if (argc > 0) (void)quillmarsh::findProgram(argv[0], std::getenv("PATH"), &log->program_);

  if (env("EMBEDDER_REAP") == "1") {
    std::thread([] {
      for (;;) {
        const pid_t pid = ::waitpid(-1, nullptr, 0);
        if (pid > 0) {
          say("reaped " + std::to_string(pid));
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      }
    }).detach();
  }

  quillmarsh::Updater updater(s, argc > 0 ? argv[0] : "");
  if (quillmarsh::Error e = updater.start(); !e.ok()) {
    say("not started " + describe(e));
    return 1;
  }
  if (!env("EMBEDDER_CHDIR").empty() && ::chdir(env("EMBEDDER_CHDIR").c_str()) != 0) return 1;
  if (when_asked) {
    say("install " + describe(updater.install()));
    log->awaitOffer();
    std::this_thread::sleep_for(std::chrono::seconds(std::atoi(env("EMBEDDER_WHEN_ASKED").c_str())));
    say("install " + describe(updater.install()));
    say("install " + describe(updater.install()));
  }
  if (!when_downloaded.empty()) {
    log->awaitOffer();
    if (when_downloaded == "stop") {
      updater.stop();
      say("stopped");
    } else {
      log->asked();
      say("install " + describe(updater.install()));
    }
  }
  if (!env("EMBEDDER_STOP_AFTER").empty()) {
    log->awaitRestart();
    std::this_thread::sleep_for(std::chrono::seconds(std::atoi(env("EMBEDDER_STOP_AFTER").c_str())));
    const auto begun = std::chrono::steady_clock::now();
    updater.stop();
    say("stopped in " +
        std::to_string(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun)
                .count()) +
        " ms");
  }
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(5));
}
