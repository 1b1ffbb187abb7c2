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
// or, to follow a signed release channel instead of one pinned target:
//
//   channel_url=http://updates.example.org/channel/stable.json
//   channel_keys=release.pub.pem;next.pub.pem   (beside the executable)
//   build_name=embed-linux
//   channel_seconds=300       (optional)
//   probation_seconds=30      (optional, 30 without it: a release that
//                              does not confirm its health in time is
//                              rolled back; 0: no probation)
//   period_seconds=5          (optional)
//
// Either way, two more lines may follow:
//
//   token_file=update.token   (beside the executable: its one line, a
//                              bearer token, is sent to the update server,
//                              and only to it, as "Authorization: Bearer")
//   install=ask               (a release found is offered, not fetched: the
//                              program asks on its console, showing the
//                              release's notes and the bytes it will fetch;
//                              "y" installs it with a progress line, "n"
//                              skips it; started with --yes, it installs
//                              without asking. A release its publisher
//                              marked critical is installed at once.)
//   install=download-first    (the same, but fetched and verified first:
//                              "y" only restarts into it, at once)
//   max_bytes_per_second=N    (optional: downloads are kept to N bytes a
//                              second, so that they leave room on the link)
//   install_window=HH:MM-HH:MM (optional, without install=: releases are
//                              fetched at any time, installed only then)
//   tree_root=..              (with a channel: the program is the folder
//                              above its own, bin/embed beside lib/ and
//                              share/, published with tools/publish --tree,
//                              and updated whole, in one step)
//
// A restarted build gets this program's standard input, so that it can ask
// the next question itself; this process stops reading it.
//
// Without that file it runs without updating. What the updater does goes to
// the program's own log, "<executable>.log"; only the question and the
// progress of an install asked for go to its console.
//
// The program owns its updater: SIGUSR1 asks it to check for updates now
// (a "check for updates" button), SIGUSR2 stops it (automatic updates
// turned off), as a program's own event loop would call checkNow and stop.
// Once its start-up is done it confirms nothing else: the updater runs on
// a thread of its own.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <quillmarsh/updater.hpp>
#include <string>
#include <thread>

#ifndef EMBED_VERSION
#define EMBED_VERSION "0.0.0"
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

// The whole of a file, or nothing.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One line on the console, whole, from any thread.
void say(const std::string& line) {
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Appends one line per event to the log, each with this process's id; the
// restarted process appends to the same file.
class LogObserver : public quillmarsh::UpdateObserver {
 public:
  explicit LogObserver(const std::string& path) : out_(path, std::ios::app) {}

  void onCheck(std::string_view version) override { write("check " + std::string(version)); }
  void onUpdateBegun(std::string_view target) override { write("update to " + std::string(target)); }
  void onAttemptFailed(const quillmarsh::Error& e) override { write("failed " + describe(e)); }
  void onRestart(std::string_view argument_zero, const std::vector<std::string>& args) override {
    std::string line = "restart " + std::string(argument_zero);
    for (const std::string& a : args) line += " " + a;
    write(line);
    if (restarting_) restarting_();
  }
  void onStarted(const quillmarsh::Error& e) override { write("started " + describe(e)); }
  void onManifestChecked(const quillmarsh::Error& e) override { write("manifest " + describe(e)); }
  void onBackoff(std::string_view version, std::chrono::milliseconds wait) override {
    write("backoff " + std::string(version) + " " + std::to_string(wait.count()) + " ms");
  }
  void onProbationPassed(std::string_view version) override { write("healthy " + std::string(version)); }
  void onRollback(std::string_view version, const quillmarsh::Error& why) override {
    write("rolled back " + std::string(version) + ": " + describe(why));
  }
  void onProbationAbandoned(std::string_view version, const quillmarsh::Error& why) override {
    write("gave up " + std::string(version) + " on probation, not its fault: " + describe(why));
  }
  void onPatchFallback(std::string_view version, const quillmarsh::Error& why) override {
    write("patch to " + std::string(version) + " not used, whole build instead: " + describe(why));
  }
  void onPatchApplied(std::string_view version, std::uint64_t patch_bytes) override {
    write("patched to " + std::string(version) + " from " + std::to_string(patch_bytes) + " bytes");
  }
  void onResumed(std::string_view version, std::uint64_t from_byte) override {
    write("download of " + std::string(version) + " taken up from byte " + std::to_string(from_byte));
  }
  void onMirrorTried(std::string_view from, std::string_view to, const quillmarsh::Error& why) override {
    write("moved from " + std::string(from) + " to " + std::string(to) + ": " + describe(why));
  }
  // Its file is a package's, or this user cannot replace it: the package
  // manager's to update, or the folder's owner's.
  void onUpdateBlocked(const quillmarsh::Release& release, const quillmarsh::Error& why) override {
    write("blocked " + release.version + ": " + describe(why));
  }
  void onHealthReported(std::string_view version, std::string_view outcome,
                        const quillmarsh::Error& why) override {
    write("reported " + std::string(version) + " " + std::string(outcome) + ": " + describe(why));
  }
  // Asked first (install=ask): the question and the progress are the
  // user's, on the console.
  void onUpdateAvailable(const quillmarsh::Release& release) override {
    write("offered " + release.version);
    if (offered_) offered_(release, false);
  }
  // Fetched first (install=download-first): the question comes once it is
  // ready, and a yes only restarts.
  void onUpdateReady(const quillmarsh::Release& release) override {
    write("ready " + release.version);
    if (offered_) offered_(release, true);
  }
  void onProgress(std::string_view version, std::uint64_t bytes, std::uint64_t total) override {
    if (!offered_) return;
    say("embed: fetching " + std::string(version) + ": " + std::to_string(bytes) + " of " +
        std::to_string(total) + " bytes");
  }
  // Called on the updater's thread with each release offered (true: it is
  // fetched and ready), and before a restart; set before the updater
  // starts.
  std::function<void(const quillmarsh::Release&, bool)> offered_;
  std::function<void()> restarting_;

  // Any thread.
  void write(const std::string& line) {
    std::lock_guard<std::mutex> lock(mu_);
    out_ << ::getpid() << " " << line << std::endl;
  }

 private:
  static std::string describe(const quillmarsh::Error& e) {
    if (e.ok()) return "ok";
    return std::string(quillmarsh::errorKindName(e.kind())) + " " + std::to_string(e.code()) + ": " +
           e.toString();
  }
  std::mutex mu_;
  std::ofstream out_;
};

// "HH:MM-HH:MM" as a daily window; false for anything else.
bool parseWindow(const std::string& text, quillmarsh::DailyWindow* out) {
  unsigned h1 = 0, m1 = 0, h2 = 0, m2 = 0;
  char end = 0;
  if (std::sscanf(text.c_str(), "%2u:%2u-%2u:%2u%c", &h1, &m1, &h2, &m2, &end) != 4 || h1 > 23 || h2 > 23 ||
      m1 > 59 || m2 > 59)
    return false;
  out->start = std::chrono::minutes(h1 * 60 + m1);
  out->end = std::chrono::minutes(h2 * 60 + m2);
  return true;
}

// What the user is told of a release: its notes, newest first.
void showNotes(const quillmarsh::Release& release) {
  for (const quillmarsh::ReleaseNote& note : release.notes) {
    say("embed: " + note.version + " (" + note.date + "):");
    std::string text = note.text;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    for (size_t at = 0; at <= text.size();) {
      const size_t nl = std::min(text.find('\n', at), text.size());
      say("embed:   " + text.substr(at, nl - at));
      at = nl + 1;
    }
  }
  if (release.notes_partial) say("embed: (the notes of older releases are no longer kept)");
}

// The console's answers, one line at a time, read byte by byte so that
// nothing meant for a restarted build is taken; ends once `wake` is
// readable (a restart hands standard input on) or the input ends.
void readAnswers(int wake, const std::function<void(const std::string&)>& answer) {
  std::string line;
  for (;;) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    char c = 0;
    if (::read(STDIN_FILENO, &c, 1) != 1) return;
    if (c != '\n') {
      line += c;
      continue;
    }
    answer(line);
    line.clear();
  }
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

  // The signals this program takes itself, blocked before any thread
  // exists so that every thread inherits the mask and only sigwait sees
  // them.
  sigset_t asked;
  sigemptyset(&asked);
  sigaddset(&asked, SIGUSR1);
  sigaddset(&asked, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &asked, nullptr);

  quillmarsh::UpdateSettings s;
  std::shared_ptr<LogObserver> log;
  if (kv.count("target_version") == 0 && kv.count("channel_url") == 0) {
    std::fprintf(stderr, "embed: no %s.update; not updating\n", program.c_str());
  } else {
    s.running_version = EMBED_VERSION;
    if (kv.count("target_version") != 0)
      s.target = {kv["target_version"], kv["url"], kv["sha256"],
                  std::strtoull(kv["size"].c_str(), nullptr, 10)};
    if (kv.count("channel_url") != 0) {
      s.channel.url = kv["channel_url"];
      const std::string dir = program.substr(0, program.rfind('/') + 1);
      std::string keys = kv["channel_keys"];
      for (size_t at = 0; at <= keys.size();) {
        const size_t end = std::min(keys.find(';', at), keys.size());
        if (end > at) s.channel.keys_pem.push_back(readAll(dir + keys.substr(at, end - at)));
        at = end + 1;
      }
      s.channel.program = "embed";
      s.channel.build_name = kv["build_name"];
      if (kv.count("channel_seconds") != 0)
        s.channel.period = std::chrono::seconds(std::strtol(kv["channel_seconds"].c_str(), nullptr, 10));
      if (kv.count("probation_seconds") != 0)
        s.probation = std::chrono::seconds(std::strtol(kv["probation_seconds"].c_str(), nullptr, 10));
      // This program says itself when it is healthy: once its own start-up
      // (here, starting its updater) is done, not at its first cycle.
      s.health_point = quillmarsh::UpdateSettings::HealthPoint::kConfirmedByProgram;
    }
    if (kv.count("period_seconds") != 0)
      s.period = std::chrono::seconds(std::strtol(kv["period_seconds"].c_str(), nullptr, 10));
    // The token is read when the program starts, never built in.
    if (kv.count("token_file") != 0) {
      std::string token = readAll(program.substr(0, program.rfind('/') + 1) + kv["token_file"]);
      while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
      s.headers.emplace_back("Authorization", "Bearer " + token);
    }
    if (kv["install"] == "ask") s.install = quillmarsh::Install::kWhenAsked;
    if (kv["install"] == "download-first") s.install = quillmarsh::Install::kWhenDownloaded;
    if (kv.count("max_bytes_per_second") != 0)
      s.max_bytes_per_second = std::strtoull(kv["max_bytes_per_second"].c_str(), nullptr, 10);
    if (kv.count("install_window") != 0 && !parseWindow(kv["install_window"], &s.install_window))
      std::fprintf(stderr, "embed: install_window=%s is not HH:MM-HH:MM; installing at any time\n",
                   kv["install_window"].c_str());
    // The restarted build asks the next question itself, on this console.
    s.release_stdin = STDIN_FILENO;
    // A folder build: the folder, relative to the one this file is in.
    if (kv.count("tree_root") != 0) s.tree_root = kv["tree_root"];
    log = std::make_shared<LogObserver>(program + ".log");
    s.observer = log;
  }
  quillmarsh::Updater updater(s, argument_zero);
  int wake[2] = {-1, -1};
  if (log && s.install != quillmarsh::Install::kAtOnce && ::pipe(wake) == 0) {
    const bool yes = argc > 1 && std::string(argv[1]) == "--yes";
    log->offered_ = [&updater, yes](const quillmarsh::Release& release, bool ready) {
      // The usual policy: a critical fix is installed at once; anything
      // else waits for the user.
      if (release.critical) {
        say("embed: " + release.version + " is a critical fix; installing it now");
        showNotes(release);
        (void)updater.install();
        return;
      }
      if (ready) {
        say("embed: " + release.version + " is ready (" + std::to_string(release.fetch_size) +
            " bytes fetched); restart to update? [y/N]");
      } else {
        say("embed: " + release.version + " is available (" + std::to_string(release.fetch_size) +
            " bytes); install it? [y/N]");
      }
      showNotes(release);
      if (yes) (void)updater.install();
    };
    // Standard input goes to the restarted build: this process reads no
    // more of it.
    log->restarting_ = [w = wake[1]] { (void)!::write(w, "x", 1); };
    // The answers, read on a thread of their own: y installs what is on
    // offer now, n declines it for this run.
    std::thread(readAnswers, wake[0], [&updater](const std::string& answer) {
      const std::string version = updater.state().offered.version;
      if (answer == "y") {
        const quillmarsh::Error e = updater.install();
        say(e.ok() ? "embed: installing " + version : "embed: " + e.toString());
      } else if (answer == "n" && !version.empty()) {
        updater.skip(version);
        say("embed: skipped " + version);
      }
    }).detach();
  }
  if (log) {
    if (quillmarsh::Error e = updater.start(); !e.ok()) log->write("not started: " + e.toString());
    // Start-up is done: a build on probation tells the one that started it.
    quillmarsh::confirmHealthy();
  }
  for (;;) {
    int sig = 0;
    if (sigwait(&asked, &sig) != 0 || !log) continue;
    if (sig == SIGUSR1) {
      log->write("check now");
      updater.checkNow();
    } else {
      const auto begun = std::chrono::steady_clock::now();
      updater.stop();
      const auto took =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun);
      log->write("stopped in " + std::to_string(took.count()) + " ms");
    }
  }
}
