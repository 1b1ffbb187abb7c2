#pragma once

// Real files, real processes and a real loopback HTTP server for the tests.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "quillmarsh/updater.hpp"
#include "updater/cycle/signal.hpp"

namespace qmtest {

// A clock that moves only when a wait or the test moves it: each wait
// first runs the test's hook with its index (0 for the first), which may
// ask the signal to stop or check now, or move the clock; then, unless a
// request is pending, both times move on to the wait's deadline. Starts at
// 2027-01-15T08:00:00Z (1,800,000,000 s). The cycle's thread waits; any thread may read.
class FakeClock : public quillmarsh::Clock {
 public:
  using Hook = std::function<void(int wait, quillmarsh::Wakeup& signal, FakeClock& clock)>;
  // Called at each wait on descriptors that finds none readable, with the
  // wait's number (from 0) and deadline: true moves the clock to the
  // deadline. Otherwise the wait blocks in real time, for a real event of
  // a real process, and moves nothing: a deadline passes only when a test
  // says so.
  using DescriptorHook = std::function<bool(int wait, SteadyTime deadline)>;
  explicit FakeClock(Hook hook = {}, DescriptorHook descriptors = {})
      : hook_(std::move(hook)), descriptors_(std::move(descriptors)) {}

  SteadyTime steadyNow() override;
  UtcTime utcNow() override;
  void waitUntil(SteadyTime deadline, quillmarsh::Wakeup& signal, bool check_now_wakes) override;
  void waitReadable(const int* fds, int count, SteadyTime deadline) override;
  // done() if it comes within a moment of real time; else the clock moves
  // to the deadline.
  bool waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, SteadyTime deadline,
               const std::function<bool()>& done) override;
  // Moves both times on by `d`, at once.
  void pause(std::chrono::milliseconds d) override;

  // Moves both times on.
  void advance(std::chrono::milliseconds by);
  // Whole seconds since the clock began, as "12s".
  std::string elapsed();

 private:
  Hook hook_;
  DescriptorHook descriptors_;
  std::mutex mu_;
  int waits_ = 0;
  int descriptor_waits_ = 0;
  std::chrono::milliseconds moved_{0};
};

// A fresh directory under $TMPDIR (or /tmp), removed with all it holds.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes, mode_t mode = 0644);
// The names in `dir`, sorted, without "." and "..".
std::vector<std::string> listDir(const std::string& dir);
mode_t fileMode(const std::string& path);
// `n` bytes that compress poorly, the same for the same seed.
std::string pseudoRandom(size_t n, unsigned seed);
std::string sha256Hex(const std::string& bytes);

// tests/fixtures/fixture_server.py, started on an ephemeral loopback port and stopped
// when this object goes.
class FixtureServer {
 public:
  explicit FixtureServer(const std::string& payload_path, const std::string& bind = "127.0.0.1",
                         const std::string& root = "");
  ~FixtureServer();
  FixtureServer(const FixtureServer&) = delete;
  FixtureServer& operator=(const FixtureServer&) = delete;

  bool started() const { return port_ > 0; }
  int port() const { return port_; }
  std::string url(const std::string& path) const;
  // One JSON line per request received so far.
  std::vector<std::string> requests() const;

 private:
  TempDir dir_;  // first: log_ lives in it
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int port_ = 0;
  std::string host_;
  std::string log_;
};

// Sends everything written to file descriptor 1 to a file until finish.
class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  // Restores standard output and returns what was written meanwhile,
  // including by children that shared it and have written by then.
  std::string finish();

 private:
  TempDir dir_;
  int saved_ = -1;
};

// Records every event as one line of text ("check V", "begun V", "failed
// KIND CODE", "restart ARG0 [ARGS]", "started ok" or "started KIND CODE",
// "manifest ok" or "manifest KIND CODE"), in order, each after what
// `stamp` gives when it is set. Any thread may report and read.
class EventLog : public quillmarsh::UpdateObserver {
 public:
  EventLog() = default;
  explicit EventLog(std::function<std::string()> stamp) : stamp_(std::move(stamp)) {}

  void onCheck(std::string_view running_version) override;
  void onUpdateBegun(std::string_view target_version) override;
  void onAttemptFailed(const quillmarsh::Error& error) override;
  void onRestart(std::string_view argument_zero, const std::vector<std::string>& arguments) override;
  void onStarted(const quillmarsh::Error& result) override;
  void onManifestChecked(const quillmarsh::Error& result) override;
  // "backoff V Ns", N whole seconds.
  void onBackoff(std::string_view version, std::chrono::milliseconds wait) override;
  // "patch V KIND CODE": the patch could not be used.
  void onPatchFallback(std::string_view version, const quillmarsh::Error& why) override;
  // "passed V", "rollback V KIND CODE", "abandoned V KIND CODE".
  void onProbationPassed(std::string_view version) override;
  void onRollback(std::string_view version, const quillmarsh::Error& why) override;
  void onProbationAbandoned(std::string_view version, const quillmarsh::Error& why) override;
  // "flush V KIND CODE": in place, its folder's flush failed.
  void onFlushFailed(std::string_view version, const quillmarsh::Error& why) override;
  // "state KIND CODE", "downgrade FROM TO".
  void onStateIgnored(const quillmarsh::Error& why) override;
  void onDowngradeTaken(std::string_view from_version, std::string_view to_version) override;
  // "blocked V KIND CODE DETAIL".
  void onUpdateBlocked(const quillmarsh::Release& release, const quillmarsh::Error& why) override;
  // "resumed V from N".
  void onResumed(std::string_view version, std::uint64_t from_byte) override;
  void onMirrorTried(std::string_view from, std::string_view to, const quillmarsh::Error& why) override;
  // "health V OUTCOME KIND CODE" (or "... ok": the host answered).
  void onHealthReported(std::string_view version, std::string_view outcome,
                        const quillmarsh::Error& why) override;

  std::vector<std::string> events() const;
  // "KIND CODE" of an error, or "ok".
  static std::string describe(const quillmarsh::Error& e);

 private:
  void add(std::string line);
  std::function<std::string()> stamp_;
  mutable std::mutex mu_;
  std::vector<std::string> events_;
};

// Keys, envelopes and files made with the openssl command, through
// tests/fixtures/make_channel.py, in a folder of the caller's.
class Keys {
 public:
  explicit Keys(const TempDir& dir) : dir_(dir) {}
  // Makes NAME.pem and NAME.pub.pem; returns the public key's PEM text.
  std::string make(const std::string& name);
  std::string priv(const std::string& name) const { return dir_ / (name + ".pem"); }
  // The envelope of `payload`, signed by `signers` (private key files),
  // with make_channel.py's `options`.
  static std::string sign(const std::string& payload, const std::vector<std::string>& signers,
                          const std::vector<std::string>& options = {});

 private:
  const TempDir& dir_;
};

// A manifest's payload, with a member nobody knows; `builds` is JSON.
std::string payloadOf(const std::string& program, const std::string& serial, const std::string& expires,
                      const std::string& builds);
// One build's entry, as JSON; `size` as written.
std::string entryOf(const std::string& version, const std::string& url, const std::string& sha256,
                    const std::string& size);

// Runs `argv` (argv[0] looked up on the search path), with `input` on its
// standard input; returns its exit status (-1 when it could not run) and
// sets *output to what it wrote on standard output.
int runCommand(const std::vector<std::string>& argv, const std::string& input, std::string* output);

// A patch from `old` to `neu` made with the zstd command, as publishers
// make them: frames of at most `frame` bytes of output each (0: one frame
// for all), each against the whole of `old`, with `flags` (such as
// "--no-content-size") given to zstd too. Works in files under `dir`;
// empty, with a test failure, when zstd fails.
std::string zstdPatch(const TempDir& dir, const std::string& old, const std::string& neu, size_t frame = 0,
                      const std::vector<std::string>& flags = {});

// bsdiff's patch from `old` to `neu`, as the `bsdiff` command makes it.
// Works in files under `dir`; empty, with a test failure, when it fails.
std::string bsdiffPatch(const TempDir& dir, const std::string& old, const std::string& neu);

// A control triple of a bsdiff patch: x bytes of difference, y of extra,
// then a move of z in the old build.
struct BsdiffTriple {
  std::int64_t x, y, z;
};

// A BSDIFF40 patch made of `triples` as they stand, whether they make sense
// or not: the difference bytes are `neu`'s less `old`'s where both have
// them (else `neu`'s, or 0), the extra bytes `neu`'s (else 0), and the
// header says `new_size`. Each block is compressed with the bzip2 command;
// empty, with a test failure, when that fails.
std::string bsdiffOf(const std::string& old, const std::string& neu, const std::vector<BsdiffTriple>& triples,
                     std::uint64_t new_size);

// Another process that holds a write lock (fcntl) on the whole of `path`,
// made 0600 when missing, from construction until destruction, or for
// `at_most` should the test not get so far. held() is false when it could
// not be taken.
class LockHolder {
 public:
  explicit LockHolder(const std::string& path, std::chrono::seconds at_most = std::chrono::seconds(30));
  ~LockHolder();
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  bool held() const { return held_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;  // closed: the holder lets go
  bool held_ = false;
};

// A loopback TCP port that nothing listens on: bound by this process and
// never listened on, so that no other process is given it. The same port
// for every call.
int closedPort();

}  // namespace qmtest
