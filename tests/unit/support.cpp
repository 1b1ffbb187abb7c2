/*
 * Gives the tests what they need around the updater: temporary folders, patches and signed
 * manifests, an HTTP fixture server, a lock held by another process, a recorder of events and a
 * clock that moves when it is waited on. The command-line tools behind the patches, keys and
 * signatures go through runCommand, and a tool that fails is noted as a gtest failure by the
 * helper that ran it. As the program starts, static objects set the environment so that copies
 * under test neither restart this process nor use the user's state. The temporary folder, the
 * server, the captured output and the lock are given back by destructors, so their scope in a test
 * decides how long they last.
 */
#include "support.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "updater/trust/manifest.hpp"
#include "updater/trust/sha256.hpp"

extern char** environ;  // NOLINT(readability-redundant-declaration): not in every system's headers

namespace qmtest {

namespace {
// What would have a cycle restart by exec, as under a service manager, and
// so replace this very test process: never heard here.
[[maybe_unused]] const bool kNoServiceManager = [] {
  for (const char* v : {"INVOCATION_ID", "SUPERVISOR_ENABLED", "QUILLMARSH_RESTART"}) ::unsetenv(v);
  return true;
}();
}  // namespace

// An empty TMPDIR counts as unset. mkdtemp fills in the X's within tmpl itself, so path_ can be
// taken from it only afterwards.
TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/qmtest-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

// Two walks: the first gives back the permission without which a folder's entries cannot be
// removed, the second removes. FTW_DEPTH brings the entries before their folder, since remove
// takes a folder only when it is empty, and FTW_PHYS keeps both walks from descending through
// links.
TempDir::~TempDir() {
  ::nftw(
      path_.c_str(),
      [](const char* p, const struct stat*, int, struct FTW*) {
        ::chmod(p, 0700);  // a test may have made a directory unwritable
        // Zero lets the walk go on whatever chmod returned; it fails on a dangling link, for one.
        return 0;
      },
      16, FTW_PHYS);
  ::nftw(
      path_.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
      FTW_DEPTH | FTW_PHYS);
}

namespace {

// The copies these tests run keep their state where the settings leave it
// to the system (UpdateSettings::state_folder unset): in a folder of this
// process's, removed as it exits, never in the user's own.
struct StateHome {
  StateHome() { ::setenv("XDG_STATE_HOME", dir.path().c_str(), 1); }
  TempDir dir;
};
// Lives as long as the process. A forked child that leaves by _exit runs no destructors, and so
// does not remove the folder while its parent still uses it.
const StateHome kStateHome;

}  // namespace

// A file that cannot be opened reads as an empty string, so a caller cannot tell it from an empty
// file.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Unlinking first makes a new file under the name: a link there is replaced and not written
// through, and a program still running from the old file does not make the write fail. The chmod
// sets the mode whatever the umask.
void writeFile(const std::string& path, const std::string& bytes, mode_t mode) {
  ::unlink(path.c_str());
  // The unnamed stream is closed at the end of this statement, so the bytes are written out before
  // the mode is set and before a caller can run the file.
  std::ofstream(path, std::ios::binary) << bytes;
  ::chmod(path.c_str(), mode);
}

// A folder that cannot be opened lists as empty. readdir promises no order, so the names are
// sorted for callers that compare whole lists.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Follows links. The result 0 stands for a file that is not there as well as for one with no
// permissions; the mask keeps the setuid, setgid and sticky bits.
mode_t fileMode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// An xorshift generator: the same n and seed give the same bytes, so a failing test can be
// repeated. The + 1 makes seed 0 start from 1, as a state of 0 would stay 0 and yield zero bytes
// alone. From 1 the first state is 270369, or 0x42021, and the first byte 0x21.
std::string pseudoRandom(size_t n, unsigned seed) {
  std::string s(n, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// An empty result means that hashing failed, as no digest is empty.
std::string sha256Hex(const std::string& bytes) {
  std::string hex;
  return quillmarsh::sha256Hex(bytes, &hex).ok() ? hex : std::string();
}

// Compresses neu against old in pieces of frame bytes, each a zstd frame of its own, and joins
// them, which the format allows. Ten bytes with a frame of 4 give pieces of 4, 4 and 2; a frame of
// 0 puts everything into one.
std::string zstdPatch(const TempDir& dir, const std::string& old, const std::string& neu, size_t frame,
                      const std::vector<std::string>& flags) {
  const std::string old_path = dir / "patch-old";
  writeFile(old_path, old);
  std::string patch;
  const size_t step = frame == 0 ? std::max<size_t>(neu.size(), 1) : frame;
  // An empty neu still goes round once, so that it gives a patch with one frame and not an empty
  // patch.
  for (size_t at = 0; at < neu.size() || (at == 0 && neu.empty()); at += step) {
    writeFile(dir / "patch-part", neu.substr(at, step));
    std::vector<std::string> argv{"zstd", "-qq", "-f", "-3", "--patch-from=" + old_path};
    argv.insert(argv.end(), flags.begin(), flags.end());
    argv.insert(argv.end(), {dir / "patch-part", "-o", dir / "patch-frame"});
    std::string out;
    const int rc = runCommand(argv, "", &out);
    EXPECT_EQ(rc, 0) << "zstd failed making a patch";
    if (rc != 0) return {};
    patch += readFile(dir / "patch-frame");
    if (neu.empty()) break;
  }
  return patch;
}

std::string bsdiffPatch(const TempDir& dir, const std::string& old, const std::string& neu) {
  writeFile(dir / "bsdiff-old", old);
  writeFile(dir / "bsdiff-new", neu);
  std::string out;
  const int rc =
      runCommand({"bsdiff", dir / "bsdiff-old", dir / "bsdiff-new", dir / "bsdiff-patch"}, "", &out);
  EXPECT_EQ(rc, 0) << "bsdiff failed making a patch: " << out;
  return rc == 0 ? readFile(dir / "bsdiff-patch") : std::string();
}

namespace {

// bsdiff's number: 8 bytes, little-endian, sign and magnitude.
void putBsdiffNumber(std::int64_t v, std::string* out) {
  // The magnitude fills the low 63 bits and the sign the highest, unlike two's complement: -2 is
  // written as 02, six zero bytes and 80.
  std::uint64_t m = v < 0 ? static_cast<std::uint64_t>(-v) : static_cast<std::uint64_t>(v);
  if (v < 0) m |= std::uint64_t{1} << 63;
  for (int i = 0; i < 8; ++i) out->push_back(static_cast<char>((m >> (8 * i)) & 0xFF));
}

std::string bzip2(const std::string& raw) {
  std::string out;
  const int rc = runCommand({"bzip2", "-c", "-9"}, raw, &out);
  EXPECT_EQ(rc, 0) << "bzip2 failed";
  return out;
}

}  // namespace

// Writes a patch in bsdiff's format from triples the caller chooses: x bytes stored as neu minus
// old, y bytes of neu stored as they are, then z added to the place in old. Neither the triples
// nor new_size are checked against the strings, so a patch that does not fit its files can be made
// too.
std::string bsdiffOf(const std::string& old, const std::string& neu, const std::vector<BsdiffTriple>& triples,
                     std::uint64_t new_size) {
  std::string control, difference, extra;
  std::int64_t old_pos = 0;
  std::int64_t new_pos = 0;
  // A place before or past the string reads as 0, so triples that reach outside old or neu still
  // give a patch.
  const auto at = [](const std::string& s, std::int64_t i) -> unsigned char {
    return i >= 0 && i < static_cast<std::int64_t>(s.size()) ? static_cast<unsigned char>(s[i]) : 0;
  };
  for (const BsdiffTriple& t : triples) {
    putBsdiffNumber(t.x, &control);
    putBsdiffNumber(t.y, &control);
    putBsdiffNumber(t.z, &control);
    for (std::int64_t i = 0; i < t.x; ++i)
      difference.push_back(static_cast<char>(at(neu, new_pos + i) - at(old, old_pos + i)));
    for (std::int64_t i = 0; i < t.y; ++i) extra.push_back(static_cast<char>(at(neu, new_pos + t.x + i)));
    // The y bytes come from neu alone and do not move the place in old: with x 4, y 2 and z -1,
    // new_pos moves by 6 and old_pos by 3.
    new_pos += t.x + t.y;
    old_pos += t.x + t.z;
  }
  const std::string c = bzip2(control);
  const std::string d = bzip2(difference);
  // The header takes 32 bytes: the 8 of the magic, then the compressed lengths of control and
  // difference, then the new size. The extra block needs no length, as it runs to the end.
  std::string patch = "BSDIFF40";
  putBsdiffNumber(static_cast<std::int64_t>(c.size()), &patch);
  putBsdiffNumber(static_cast<std::int64_t>(d.size()), &patch);
  putBsdiffNumber(static_cast<std::int64_t>(new_size), &patch);
  return patch + c + d + bzip2(extra);
}

// Runs argv with input on its standard input and returns its exit status, with its standard output
// in output. The result is -1 if a pipe or the start fails, or if a signal ended the child.
// Standard error is not collected and goes where the test's own goes.
int runCommand(const std::vector<std::string>& argv, const std::string& input, std::string* output) {
  output->clear();
  int in[2], out[2];
  if (::pipe(in) != 0) return -1;
  if (::pipe(out) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return -1;
  }
  // dup2 clears the flag on the child's copies at 0 and 1, and the originals close at exec.
  // Otherwise the child would itself hold the write end of its input and not see that input end.
  for (int fd : {in[0], in[1], out[0], out[1]}) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  posix_spawn_file_actions_t fa;
  ::posix_spawn_file_actions_init(&fa);
  ::posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  ::posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  // posix_spawnp takes pointers to non-const strings. args points into this copy, which must stay
  // as it is until the call returns.
  std::vector<std::string> copy = argv;
  std::vector<char*> args;
  args.reserve(copy.size() + 1);
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  if (rc == 0) {
    // The children here read all their input before they write.
    for (size_t at = 0; at < input.size();) {
      const ssize_t n = ::write(in[1], input.data() + at, input.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
  }
  ::close(in[1]);
  char buf[4096];
  // Ends when the last write end closes, usually as the child exits. The parent closed its own
  // write end above; still open, it would keep this loop waiting for good.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) output->append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  if (rc != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Starts the server script and reads the port from the first line it prints. That read blocks, so
// once the constructor returns after a good start, url can be used at once. An IPv6 address gets
// the brackets a URL needs in host_, but goes to the script without them.
FixtureServer::FixtureServer(const std::string& payload_path, const std::string& bind,
                             const std::string& root)
    : host_(bind.find(':') != std::string::npos ? "[" + bind + "]" : bind), log_(dir_ / "requests.log") {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) return;
  for (int fd : {in[0], in[1], out[0], out[1]}) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  posix_spawn_file_actions_t fa;
  ::posix_spawn_file_actions_init(&fa);
  ::posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  ::posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::vector<std::string> args{
      "python3", QUILLMARSH_FIXTURE_SERVER, "--payload", payload_path, "--log", log_, "--bind", bind};
  if (!root.empty()) {
    args.emplace_back("--root");
    args.push_back(root);
  }
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = ::posix_spawnp(&pid_, "python3", &fa, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  // Nothing is written to it; holding it keeps the server's standard input open until the
  // destructor closes it.
  stdin_fd_ = in[1];
  if (rc != 0) {
    pid_ = -1;
    ::close(out[0]);
    return;
  }
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(out[0]);
  // strtol gives 0 for an empty line, as when the server ends before it prints its port.
  port_ = static_cast<int>(std::strtol(line.c_str(), nullptr, 10));
}

FixtureServer::~FixtureServer() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string FixtureServer::url(const std::string& path) const {
  return "http://" + host_ + ":" + std::to_string(port_) + path;
}

// Read from the server's log at each call, so the list holds what had been written by then;
// without a log it is empty.
std::vector<std::string> FixtureServer::requests() const {
  std::vector<std::string> lines;
  std::ifstream in(log_);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// Redirects descriptor 1 itself, so that what child processes print is caught as well. The flush
// comes first, or text buffered before the capture would land in the file.
StdoutCapture::StdoutCapture() {
  (void)::fflush(stdout);
  saved_ = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  int fd = ::open((dir_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ::dup2(fd, 1);
  ::close(fd);
}

StdoutCapture::~StdoutCapture() {
  if (saved_ >= 0) finish();
}

// Flushes while descriptor 1 is still the file, or the last buffered text would go to the real
// output. A second call skips the restoring and reads the same file again.
std::string StdoutCapture::finish() {
  if (saved_ >= 0) {
    (void)::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
    saved_ = -1;
  }
  return readFile(dir_ / "stdout");
}

// A child process takes the lock and reports over a pipe whether it got it, so held_ is settled
// when the constructor returns. The child then keeps the lock until the destructor closes release_
// or at_most has passed, whichever comes first.
LockHolder::LockHolder(const std::string& path, std::chrono::seconds at_most) {
  int ready[2], release[2];
  if (::pipe(ready) != 0) return;
  if (::pipe(release) != 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // Start and length stay zero, which locks the whole file however long it grows.
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    const char said = fd >= 0 && ::fcntl(fd, F_SETLK, &lock) == 0 ? 'y' : 'n';
    (void)!::write(ready[1], &said, 1);
    // Nothing is sent over this pipe: closing the other end wakes the poll with a hang-up. For
    // that the child had to close its own copy of the write end first.
    pollfd wait{release[0], POLLIN, 0};
    (void)::poll(&wait, 1, static_cast<int>(at_most.count() * 1000));
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  release_ = release[1];
  char said = 'n';
  held_ = pid_ > 0 && ::read(ready[0], &said, 1) == 1 && said == 'y';
  ::close(ready[0]);
}

// Waits for the child to end, which is what gives up its lock, so the lock is free once this
// returns.
LockHolder::~LockHolder() {
  if (release_ >= 0) ::close(release_);
  if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
}

int closedPort() {
  // Bound and never listening, and kept so for the life of the process: a
  // connection to it is refused, and no fixture server of a test running
  // beside this one can be given the port meanwhile, as it could be the
  // moment it was closed.
  static const int port = [] {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      a.sin_port = htons(1);  // nothing listens on tcpmux either
    }
    return static_cast<int>(ntohs(a.sin_port));
  }();
  return port;
}

// stamp_ is called before the lock is taken, so it may read the log without a deadlock. Lines of
// different threads can therefore be stored in another order than they were stamped.
void EventLog::add(std::string line) {
  if (stamp_) line = stamp_() + line;
  std::lock_guard<std::mutex> lock(mu_);
  events_.push_back(std::move(line));
}

// A copy made under the lock, as other threads may add lines while the caller looks at it.
std::vector<std::string> EventLog::events() const {
  std::lock_guard<std::mutex> lock(mu_);
  return events_;
}

// Leaves the error's detail out, so that an entry does not change with its wording;
// onUpdateBlocked is the one handler that adds it.
std::string EventLog::describe(const quillmarsh::Error& e) {
  if (e.ok()) return "ok";
  return std::string(quillmarsh::errorKindName(e.kind())) + " " + std::to_string(e.code());
}

void EventLog::onCheck(std::string_view running_version) { add("check " + std::string(running_version)); }

void EventLog::onUpdateBegun(std::string_view target_version) { add("begun " + std::string(target_version)); }

void EventLog::onAttemptFailed(const quillmarsh::Error& error) { add("failed " + describe(error)); }

// Arguments are joined by single spaces and not quoted, so one argument "a b" and the two "a" and
// "b" give the same line.
void EventLog::onRestart(std::string_view argument_zero, const std::vector<std::string>& arguments) {
  std::string line = "restart " + std::string(argument_zero) + " [";
  for (size_t i = 0; i < arguments.size(); ++i) line += (i > 0 ? " " : "") + arguments[i];
  add(line + "]");
}

void EventLog::onStarted(const quillmarsh::Error& result) { add("started " + describe(result)); }

void EventLog::onManifestChecked(const quillmarsh::Error& result) { add("manifest " + describe(result)); }

void EventLog::onBackoff(std::string_view version, std::chrono::milliseconds wait) {
  // Whole seconds, cut off and not rounded: a wait of 1900 ms is logged as 1s.
  add("backoff " + std::string(version) + " " + std::to_string(wait.count() / 1000) + "s");
}

void EventLog::onPatchFallback(std::string_view version, const quillmarsh::Error& why) {
  add("patch " + std::string(version) + " " + describe(why));
}

void EventLog::onProbationPassed(std::string_view version) { add("passed " + std::string(version)); }

void EventLog::onRollback(std::string_view version, const quillmarsh::Error& why) {
  add("rollback " + std::string(version) + " " + describe(why));
}

void EventLog::onProbationAbandoned(std::string_view version, const quillmarsh::Error& why) {
  add("abandoned " + std::string(version) + " " + describe(why));
}

void EventLog::onFlushFailed(std::string_view version, const quillmarsh::Error& why) {
  add("flush " + std::string(version) + " " + describe(why));
}

void EventLog::onStateIgnored(const quillmarsh::Error& why) { add("state " + describe(why)); }

void EventLog::onDowngradeTaken(std::string_view from_version, std::string_view to_version) {
  add("downgrade " + std::string(from_version) + " " + std::string(to_version));
}

void EventLog::onUpdateBlocked(const quillmarsh::Release& release, const quillmarsh::Error& why) {
  add("blocked " + release.version + " " + describe(why) + " " + why.detail());
}

void EventLog::onResumed(std::string_view version, std::uint64_t from_byte) {
  add("resumed " + std::string(version) + " from " + std::to_string(from_byte));
}

void EventLog::onHealthReported(std::string_view version, std::string_view outcome,
                                const quillmarsh::Error& why) {
  add("health " + std::string(version) + " " + std::string(outcome) + " " + describe(why));
}

void EventLog::onMirrorTried(std::string_view from, std::string_view to, const quillmarsh::Error& why) {
  add("mirror " + std::string(from) + " " + std::string(to) + " " + describe(why));
}

namespace {
// Both clocks are a fixed start plus the same moved_, so steady and UTC time advance together and
// do not depend on when the test runs.
const quillmarsh::Clock::SteadyTime kFakeSteadyStart{std::chrono::hours(1000)};
const quillmarsh::Clock::UtcTime kFakeUtcStart{std::chrono::seconds(1800000000)};
}  // namespace

quillmarsh::Clock::SteadyTime FakeClock::steadyNow() {
  std::lock_guard<std::mutex> lock(mu_);
  return kFakeSteadyStart + moved_;
}

quillmarsh::Clock::UtcTime FakeClock::utcNow() {
  std::lock_guard<std::mutex> lock(mu_);
  return kFakeUtcStart + moved_;
}

// Does not sleep itself: it numbers the wait from 0, runs the hook, then returns if the signal
// calls for it or moves the clock to the deadline. The hook comes before the check, so a stop it
// requests ends this same wait with the deadline's jump left out.
void FakeClock::waitUntil(SteadyTime deadline, quillmarsh::Wakeup& signal, bool check_now_wakes) {
  int n = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    n = waits_++;
  }
  // Called with mu_ free, since the hook is handed this clock and may advance it, which takes mu_.
  if (hook_) hook_(n, signal, *this);
  {
    std::lock_guard<std::mutex> lock(signal.mutex());
    if (check_now_wakes ? signal.pendingLocked() : signal.stopRequested()) return;
  }
  const auto now = steadyNow();
  // Rounded up to a millisecond. Rounded down, a remainder of 0.4 ms would move the clock by
  // nothing, and a caller that loops until the deadline would not get there.
  if (deadline > now) advance(std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
}

// A descriptor that is ready now comes before anything else, and negative ones are left out.
// Otherwise descriptors_ decides by the wait's number: true lets the deadline pass at once, while
// false, or no such function, waits up to 10 ms of real time and leaves the clock alone.
void FakeClock::waitReadable(const int* fds, int count, SteadyTime deadline) {
  std::vector<pollfd> p;
  for (int i = 0; i < count; ++i)
    if (fds[i] >= 0) p.push_back(pollfd{fds[i], POLLIN, 0});
  if (::poll(p.data(), p.size(), 0) > 0) return;
  int n = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    n = descriptor_waits_++;
  }
  if (descriptors_ && descriptors_(n, deadline)) {
    const auto now = steadyNow();
    if (deadline > now) advance(std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
    return;
  }
  // A real event of a real process: its descriptor, or its end where it
  // has none, which the caller looks for each time this returns.
  (void)::poll(p.data(), p.size(), 10);
}

bool FakeClock::waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, SteadyTime deadline,
                        const std::function<bool()>& done) {
  // What another thread says comes in real time, a moment at a time; the
  // deadline passes at once, as a wait's does.
  if (cv.wait_for(lock, std::chrono::milliseconds(10), done)) return true;
  const auto now = steadyNow();
  // Runs with the caller's lock held and takes mu_ inside it, so nothing that holds mu_ may take
  // such a lock.
  if (deadline > now) advance(std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
  return done();
}

void FakeClock::pause(std::chrono::milliseconds d) { advance(d); }

void FakeClock::advance(std::chrono::milliseconds by) {
  std::lock_guard<std::mutex> lock(mu_);
  moved_ += by;
}

// Whole seconds the clock has moved, cut off: 1999 ms reads as "1s".
std::string FakeClock::elapsed() {
  std::lock_guard<std::mutex> lock(mu_);
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(moved_).count()) + "s";
}

// Returns the public half. The private key stays in dir_ under the name, and its path is what sign
// expects among its signers.
std::string Keys::make(const std::string& name) {
  // The openssl command itself, as tools/channel.py's generate_key runs
  // it: a fresh P-256 key, and its public half as `openssl pkey -pubout`
  // writes it (what builds pin), without a Python start per key.
  const std::string priv = dir_ / (name + ".pem");
  const std::string pub = dir_ / (name + ".pub.pem");
  std::string out;
  EXPECT_EQ(runCommand({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                        "-out", priv},
                       "", &out),
            0)
      << out;
  EXPECT_EQ(runCommand({"openssl", "pkey", "-in", priv, "-pubout", "-out", pub}, "", &out), 0) << out;
  return readFile(pub);
}

namespace {

// Three bytes make 24 bits, written as four digits of 6 bits each. Missing bytes count as 0, and
// the digits past n become '=': the single byte 'M', 0x4D, has n = 1 and gives "TQ==".
std::string base64(const std::string& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t n = std::min<size_t>(3, bytes.size() - i);
    std::uint32_t v = 0;
    for (size_t j = 0; j < 3; ++j) v = v << 8 | (j < n ? static_cast<unsigned char>(bytes[i + j]) : 0u);
    for (size_t j = 0; j < 4; ++j) out += j <= n ? kAlphabet[v >> (18 - 6 * j) & 63] : '=';
  }
  return out;
}

}  // namespace

// Without options the envelope is made here with openssl; with options the channel script makes
// it, and its output is returned as it is. In both cases the signers are paths of private keys.
std::string Keys::sign(const std::string& payload, const std::vector<std::string>& signers,
                       const std::vector<std::string>& options) {
  if (options.empty()) {
    // As make_channel.py signs, with the openssl command alone: no Python
    // start per envelope.
    const std::string pae = quillmarsh::preAuthEncoding(quillmarsh::kManifestPayloadType, payload);
    nlohmann::json signatures = nlohmann::json::array();
    for (const std::string& key : signers) {
      std::string der, spki;
      EXPECT_EQ(runCommand({"openssl", "dgst", "-sha256", "-sign", key}, pae, &der), 0) << key;
      EXPECT_EQ(runCommand({"openssl", "pkey", "-in", key, "-pubout", "-outform", "DER"}, "", &spki), 0)
          << key;
      // The key is identified by the SHA-256 of its public half in DER form, which is why that
      // form is asked for here and not the PEM text that make returns.
      signatures.push_back({{"keyid", sha256Hex(spki)}, {"sig", base64(der)}});
    }
    return nlohmann::json{{"payloadType", quillmarsh::kManifestPayloadType},
                          {"payload", base64(payload)},
                          {"signatures", signatures}}
        .dump();
  }
  std::vector<std::string> argv{"python3", QUILLMARSH_MAKE_CHANNEL, "sign"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), signers.begin(), signers.end());
  std::string out;
  EXPECT_EQ(runCommand(argv, payload, &out), 0) << payload;
  return out;
}

// Nothing is escaped, and serial and builds go in without quotes, so a caller can pass text that
// makes the payload malformed. The field "unknown" is in each payload, so a reader that refused
// fields it does not know would fail on all of them.
std::string payloadOf(const std::string& program, const std::string& serial, const std::string& expires,
                      const std::string& builds) {
  return R"({"program": ")" + program + R"(", "serial": )" + serial + R"(, "expires": ")" + expires +
         R"(", "builds": )" + builds + R"(, "unknown": [1, {"x": null}]})";
}

// As in payloadOf, the values go in as given, and size without quotes, so that it can also be
// negative or no number at all.
std::string entryOf(const std::string& version, const std::string& url, const std::string& sha256,
                    const std::string& size) {
  return R"({"version": ")" + version + R"(", "url": ")" + url + R"(", "sha256": ")" + sha256 +
         R"(", "size": )" + size + "}";
}

}  // namespace qmtest
