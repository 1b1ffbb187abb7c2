#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "faulty_env.hpp"
#include "quillmarsh/primitives.hpp"
#include "support.hpp"
#include "updater/net/fetch.hpp"
#include "updater/net/transport.hpp"
#include "updater/transfer/intake.hpp"
#include "updater/transfer/transfer.hpp"

namespace quillmarsh {
namespace {

using Names = std::vector<std::string>;

// One transfer of the build pinned by `target` into `path`, as the cycle
// makes it: what an interrupted one staged kept in *partial, and taken up
// from there by the next call.
Error downloadKept(const std::string& url, const std::string& path, const TargetBuild& target,
                   Transfer* partial, ProgressFn progress = {}) {
  HttpTransport transport;
  TransferOptions o;
  o.progress = std::move(progress);
  return partial->run(
      transport, url, BodyKey{target.sha256, target.size, target.sha256},
      [&](std::unique_ptr<Intake>* out) { return stageBuild(path, target, out); }, {}, o);
}

// libcurl's codes (CURLE_*), fixed in its ABI; the tests take no libcurl header.
constexpr int kCurlUnsupportedProtocol = 1;
constexpr int kCurlPartialFile = 18;
constexpr int kCurlTimedOut = 28;
constexpr int kCurlTooManyRedirects = 47;
constexpr int kCurlRecvError = 56;
constexpr int kCurlCouldntConnect = 7;

// Sets or unsets one environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    payload_ = qmtest::pseudoRandom(size_t{300} * 1024, 7);
    digest_ = qmtest::sha256Hex(payload_);
    qmtest::writeFile(files_ / "payload", payload_);
    server_.emplace(files_ / "payload");
    ASSERT_TRUE(server_->started()) << "could not start tests/fixtures/fixture_server.py";
    target_path_ = dir_ / "prog";
    qmtest::writeFile(target_path_, "old build", 0755);
  }

  TargetBuild target() const { return TargetBuild{digest_, payload_.size()}; }

  // The target holds the old build, with its mode, and nothing is beside it.
  void ExpectUntouched(const std::string& what) {
    EXPECT_EQ(qmtest::readFile(target_path_), "old build") << what;
    EXPECT_EQ(qmtest::fileMode(target_path_), 0755u) << what;
    EXPECT_EQ(qmtest::listDir(dir_.path()), Names{"prog"}) << what;
  }
  void ExpectReplaced(const std::string& what) {
    EXPECT_TRUE(qmtest::readFile(target_path_) == payload_) << what << ": target does not hold the build";
    EXPECT_EQ(qmtest::fileMode(target_path_), 0755u) << what;
    EXPECT_EQ(qmtest::listDir(dir_.path()), Names{"prog"}) << what;
  }

  std::string payload_;
  std::string digest_;
  qmtest::TempDir files_;
  qmtest::TempDir dir_;
  std::optional<qmtest::FixtureServer> server_;
  std::string target_path_;
};

TEST_F(DownloadTest, OnlyTheExactBuildReplacesTheFile) {
  ScopedEnv no_proxy_env("http_proxy", nullptr);
  struct Case {
    const char* path;
    ErrorKind kind;  // kNone: it succeeds
    int code;
    int or_code = -1;  // where timing decides between two codes
  } cases[] = {
      {"/build", ErrorKind::kNone, 0},
      {"/0.0.0-alpha.3/quillmarsh-linux", ErrorKind::kNone, 0},  // the published layout
      {"/hops/1", ErrorKind::kNone, 0},
      {"/hops/10", ErrorKind::kNone, 0},
      {"/hops/11", ErrorKind::kHttpClient, kCurlTooManyRedirects},
      {"/loop", ErrorKind::kHttpClient, kCurlTooManyRedirects},
      {"/redirect-absolute", ErrorKind::kNone, 0},
      {"/redirect-ftp", ErrorKind::kHttpClient, kCurlUnsupportedProtocol},
      {"/gzip", ErrorKind::kNone, 0},
      {"/status/500", ErrorKind::kNone, 0},  // the status is not looked at, the bytes are
      // Its body was never the build: the status is what failed.
      {"/status/404", ErrorKind::kHttpStatus, 404},
      {"/wrong", ErrorKind::kVerification, int(Mismatch::kDigest)},
      {"/long", ErrorKind::kVerification, int(Mismatch::kLong)},
      {"/short", ErrorKind::kVerification, int(Mismatch::kShort)},
      {"/truncated", ErrorKind::kHttpClient, kCurlPartialFile},
      // The reset comes before or after libcurl has read what was sent.
      {"/reset", ErrorKind::kHttpClient, kCurlPartialFile, kCurlRecvError},
      {"/endless", ErrorKind::kVerification, int(Mismatch::kLong)},
      {"/endless-chunked", ErrorKind::kVerification, int(Mismatch::kLong)},
      {"/gzip-bomb", ErrorKind::kVerification, int(Mismatch::kLong)},
      {"/gzip-endless", ErrorKind::kVerification, int(Mismatch::kWire)},
  };
  for (const Case& c : cases) {
    qmtest::writeFile(target_path_, "old build", 0755);
    Error err = downloadFile(server_->url(c.path), target_path_, target());
    EXPECT_EQ(err.kind(), c.kind) << c.path << ": " << err.toString();
    EXPECT_TRUE(err.code() == c.code || err.code() == c.or_code)
        << c.path << ": code " << err.code() << ", " << err.toString();
    if (c.kind == ErrorKind::kNone) {
      ExpectReplaced(c.path);
    } else {
      ExpectUntouched(c.path);
    }
  }
}

// A download cut off halfway is taken up by the next call: the rest asked
// for from where it stopped, under the validator it came with, in the
// identity coding; and appended only where the answer places it exactly.
// Every other answer ends, in the same call, on the whole build from byte
// 0, with no byte out of place.
TEST_F(DownloadTest, AnInterruptedDownloadIsTakenUpOnlyWhereItsPlaceIsSure) {
  ScopedEnv no_proxy_env("http_proxy", nullptr);
  struct Case {
    const char* mode;
    size_t requests;  // of the second call: 1 when its answer was used, 2 when it was fetched whole again
  } cases[] = {
      {"proper", 1},           {"gzip", 1}, {"whole", 1},       {"changed", 1}, {"wrong-offset", 2},
      {"no-content-range", 2}, {"416", 2},  {"other-total", 2}, {"longer", 2},
  };
  for (const Case& c : cases) {
    const std::string url = server_->url(std::string("/resume/") + c.mode);
    qmtest::writeFile(target_path_, "old build", 0755);
    Transfer partial;
    Error err = downloadKept(url, target_path_, target(), &partial);
    EXPECT_EQ(err.kind(), ErrorKind::kHttpClient) << c.mode << ": " << err.toString();
    EXPECT_TRUE(partial.bytes() > 0 && partial.bytes() < payload_.size())
        << c.mode << ": kept " << partial.bytes();
    EXPECT_EQ(qmtest::readFile(target_path_), "old build") << c.mode;
    const std::uint64_t kept = partial.bytes();
    const size_t before = server_->requests().size();
    // Bytes staged, as the download reports them: they rise from where the
    // rest begins, or once from 0; a doubtful answer adds none.
    std::vector<std::uint64_t> staged;
    const ProgressFn progress = [&staged](std::uint64_t bytes) { staged.push_back(bytes); };
    err = downloadKept(url, target_path_, target(), &partial, progress);
    EXPECT_TRUE(err.ok()) << c.mode << ": " << err.toString();
    ExpectReplaced(c.mode);
    EXPECT_EQ(partial.bytes(), 0u) << c.mode << ": nothing is kept once the build is whole";
    const std::vector<std::string> log = server_->requests();
    ASSERT_EQ(log.size() - before, c.requests) << c.mode;
    const nlohmann::json asked = nlohmann::json::parse(log[before]);
    std::map<std::string, std::string> headers;
    for (const auto& kv : asked["headers"]) headers[kv[0]] = kv[1];
    EXPECT_EQ(headers["Range"], "bytes=" + std::to_string(kept) + "-") << c.mode;
    EXPECT_EQ(headers["Accept-Encoding"], "identity") << c.mode;
    EXPECT_EQ(headers["If-Range"], std::string(c.mode) == "gzip"
                                       ? "Tue, 01 Dec 2026 10:00:00 GMT"
                                       : "\"" + qmtest::sha256Hex(payload_).substr(0, 16) + "\"")
        << c.mode;
    ASSERT_FALSE(staged.empty()) << c.mode;
    EXPECT_EQ(staged.back(), payload_.size()) << c.mode;
    // A body longer than its range placed its bytes before it broke the
    // bound; every other answer that is not the rest places none.
    const std::string mode = c.mode;
    if (mode != "longer") {
      EXPECT_TRUE(std::is_sorted(staged.begin(), staged.end())) << c.mode << ": no byte staged out of place";
      EXPECT_EQ(staged.front() > kept, mode == "proper" || mode == "gzip")
          << c.mode << ": first staged " << staged.front() << ", kept " << kept;
    }
    if (c.requests == 2) {
      const nlohmann::json whole = nlohmann::json::parse(log[before + 1]);
      EXPECT_EQ(whole.dump().find("Range"), std::string::npos) << c.mode << ": the build again, whole";
    }
  }
}

// A transfer that breaks before its first byte keeps what an earlier one
// kept; one whose bytes fail their check keeps nothing.
TEST_F(DownloadTest, OnlyAnInterruptionKeepsWhatCame) {
  ScopedEnv no_proxy_env("http_proxy", nullptr);
  Transfer partial;
  Error err = downloadKept(server_->url("/resume/proper"), target_path_, target(), &partial);
  ASSERT_EQ(err.kind(), ErrorKind::kHttpClient) << err.toString();
  const std::uint64_t kept = partial.bytes();
  ASSERT_GT(kept, 0u);
  const std::string refused = "http://127.0.0.1:" + std::to_string(qmtest::closedPort()) + "/resume/proper";
  err = downloadKept(refused, target_path_, target(), &partial);
  EXPECT_EQ(err.kind(), ErrorKind::kHttpClient) << err.toString();
  EXPECT_EQ(partial.bytes(), kept) << "no answer at all: what was kept stays";
  TargetBuild other = target();
  other.sha256 = std::string(64, 'a');
  err = downloadKept(server_->url("/build"), target_path_, other, &partial);
  EXPECT_EQ(err.code(), int(Mismatch::kDigest)) << err.toString();
  EXPECT_EQ(partial.bytes(), 0u) << "another build: what was kept is dropped";
  ExpectUntouched("after the failures");
}

TEST_F(DownloadTest, AcceptsThePinnedDigestInEitherCase) {
  std::string upper = digest_;
  for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'f' ? c - 'a' + 'A' : c);
  ASSERT_NE(upper, digest_);
  Error err = downloadFile(server_->url("/build"), target_path_, TargetBuild{upper, payload_.size()});
  EXPECT_TRUE(err.ok()) << err.toString();
  ExpectReplaced("upper-case digest");
}

TEST_F(DownloadTest, ConnectionRefusedLeavesTheFile) {
  const std::string url = "http://127.0.0.1:" + std::to_string(qmtest::closedPort()) + "/build";
  Error err = downloadFile(url, target_path_, target());
  EXPECT_EQ(err.kind(), ErrorKind::kHttpClient) << err.toString();
  EXPECT_EQ(err.code(), kCurlCouldntConnect) << err.toString();
  ExpectUntouched("connection refused");
}

TEST(DownloadRateTest, ATransferThatAveragesUnderOneKibPerSecondFails) {
  // 96 KiB: at 32 KiB/s the transfer outlasts the two-second window.
  const std::string payload = qmtest::pseudoRandom(size_t{96} * 1024, 11);
  qmtest::TempDir files;
  qmtest::writeFile(files / "payload", payload);
  qmtest::FixtureServer server(files / "payload");
  ASSERT_TRUE(server.started());
  TransferLimits limits;
  limits.stall_time = std::chrono::seconds(2);
  struct Case {
    const char* path;
    bool ok;
  } cases[] = {
      {"/paced/32768", true},  // slow and steady: never cut
      {"/paced/40", false},    // a trickle: cut after the window
      {"/stall/20", false},    // nothing at all after the first KiB
  };
  for (const Case& c : cases) {
    qmtest::TempDir dir;
    qmtest::writeFile(dir / "prog", "old build", 0755);
    Error err = downloadFile(server.url(c.path), dir / "prog",
                             TargetBuild{qmtest::sha256Hex(payload), payload.size()}, limits);
    EXPECT_EQ(err.ok(), c.ok) << c.path << ": " << err.toString();
    EXPECT_TRUE(qmtest::readFile(dir / "prog") == (c.ok ? payload : "old build")) << c.path;
    EXPECT_EQ(qmtest::listDir(dir.path()), Names{"prog"}) << c.path;
    if (!c.ok) {
      EXPECT_EQ(err.kind(), ErrorKind::kHttpClient) << c.path << ": " << err.toString();
      EXPECT_EQ(err.code(), kCurlTimedOut) << c.path << ": " << err.toString();
    }
  }
}

TEST_F(DownloadTest, SendsOneHttp11GetWithOnlyTheClientsDefaultHeaders) {
  ASSERT_TRUE(downloadFile(server_->url("/build"), target_path_, target()).ok());
  const std::vector<std::string> log = server_->requests();
  ASSERT_EQ(log.size(), 1u);
  const std::string& r = log[0];
  EXPECT_NE(r.find("\"method\": \"GET\""), std::string::npos) << r;
  EXPECT_NE(r.find("\"version\": \"HTTP/1.1\""), std::string::npos) << r;
  EXPECT_NE(r.find("[\"User-Agent\", \"libcurl/"), std::string::npos) << r;
  EXPECT_NE(r.find("[\"Accept-Encoding\", \"gzip\"]"), std::string::npos) << r;
  EXPECT_NE(r.find("[\"Host\", \"127.0.0.1:"), std::string::npos) << r;
  // Host, User-Agent, Accept-Encoding and libcurl's "Accept: */*"; nothing of ours.
  size_t headers = 0;
  for (size_t at = r.find("], [\""); at != std::string::npos; at = r.find("], [\"", at + 1)) ++headers;
  EXPECT_EQ(headers + 1, 4u) << r;
}

TEST_F(DownloadTest, TargetThatIsASymlinkIsReplacedThroughIt) {
  const std::string link = dir_ / "link";
  ASSERT_EQ(::symlink("prog", link.c_str()), 0);
  ASSERT_TRUE(downloadFile(server_->url("/gzip"), link, target()).ok());
  EXPECT_TRUE(qmtest::readFile(target_path_) == payload_);
  char buf[16];
  ASSERT_EQ(::readlink(link.c_str(), buf, sizeof buf), 4);
  EXPECT_EQ(qmtest::listDir(dir_.path()), (Names{"link", "prog"}));
}

TEST_F(DownloadTest, FailedOpenSendsNoRequestAndLeavesNothing) {
  Error err = downloadFile(server_->url("/build"), dir_ / "missing/prog", target());
  EXPECT_FALSE(err.ok());
  EXPECT_TRUE(server_->requests().empty());
  ExpectUntouched("missing directory");
}

TEST_F(DownloadTest, LocalMachineNeverGoesThroughTheProxy) {
  // A proxy that refuses every connection: a request sent there fails.
  const std::string dead_proxy = "http://127.0.0.1:" + std::to_string(qmtest::closedPort());
  ScopedEnv proxy("http_proxy", dead_proxy.c_str());
  const std::string port = std::to_string(server_->port());
  for (const char* no_proxy : {static_cast<const char*>(nullptr), "", "example.com", "*"}) {
    ScopedEnv np("no_proxy", no_proxy);
    ScopedEnv np_upper("NO_PROXY", nullptr);
    for (const std::string host : {"127.0.0.1", "localhost"}) {
      qmtest::writeFile(target_path_, "old build", 0755);
      const std::string url = "http://" + host + ":" + port + "/build";
      Error err = downloadFile(url, target_path_, target());
      EXPECT_TRUE(err.ok()) << url << " with no_proxy=" << (no_proxy ? no_proxy : "(unset)") << ": "
                            << err.toString();
    }
  }
}

TEST_F(DownloadTest, OtherHostsUseTheProxyFromTheEnvironment) {
  // The fixture plays the proxy; the host in the address is never resolved.
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(server_->port());
  ScopedEnv proxy("http_proxy", proxy_url.c_str());
  ScopedEnv np("no_proxy", nullptr);
  ScopedEnv np_upper("NO_PROXY", nullptr);
  Error err = downloadFile("http://updates.invalid/build", target_path_, target());
  ASSERT_TRUE(err.ok()) << err.toString();
  ExpectReplaced("through proxy");
  const std::vector<std::string> log = server_->requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("\"target\": \"http://updates.invalid/build\""), std::string::npos) << log[0];
}

TEST_F(DownloadTest, Ipv6LoopbackWorksAndBypassesTheProxy) {
  int s = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool have_v6 = s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (s >= 0) ::close(s);
  if (!have_v6) GTEST_SKIP() << "no IPv6 loopback on this machine";
  qmtest::FixtureServer v6(files_ / "payload", "::1");
  ASSERT_TRUE(v6.started());
  const std::string dead_proxy = "http://127.0.0.1:" + std::to_string(qmtest::closedPort());
  ScopedEnv proxy("http_proxy", dead_proxy.c_str());
  Error err = downloadFile(v6.url("/build"), target_path_, target());
  EXPECT_TRUE(err.ok()) << v6.url("/build") << ": " << err.toString();
  ExpectReplaced("ipv6");
}

TEST(NoProxyListTest, AddsTheLocalMachineToTheEnvironmentsList) {
  struct Case {
    const char* env;
    const char* want;
  } cases[] = {
      {nullptr, "localhost,127.0.0.0/8,::1"},
      {"", "localhost,127.0.0.0/8,::1"},
      {"example.com,.corp", "example.com,.corp,localhost,127.0.0.0/8,::1"},
      {"*", "*"},
  };
  for (const auto& c : cases) EXPECT_EQ(noProxyList(c.env), c.want) << (c.env ? c.env : "(unset)");
}

TEST(DownloadNoPinTest, RefusesToRunWithoutAPinnedBuild) {
  qmtest::TempDir t;
  qmtest::writeFile(t / "prog", "old", 0755);
  const std::string digest(64, 'a');
  for (const TargetBuild& pin : {TargetBuild{"", 0}, TargetBuild{"", 5}, TargetBuild{digest, 0}}) {
    Error err = downloadFile("http://127.0.0.1:1/x", t / "prog", pin);
    EXPECT_EQ(err.kind(), ErrorKind::kRefused) << pin.size << ": " << err.toString();
    EXPECT_EQ(qmtest::readFile(t / "prog"), "old");
  }
}

TEST_F(DownloadTest, FetchToMemoryKeepsTheFinalResponsesStatusAndTag) {
  struct Case {
    const char* path;
    const char* if_none_match;
    std::uint64_t cap;
    long status;
    const char* etag;
    int code;
    ErrorKind kind;
    bool body;  // the payload, or nothing
  };
  const std::uint64_t size = payload_.size();
  constexpr std::uint64_t kSmallCap = std::uint64_t{64} * 1024;
  const Case cases[] = {
      {"/etag/v1", "", size, 200, "\"v1\"", 0, ErrorKind::kNone, true},
      {"/etag/v1", "\"v1\"", size, 304, "\"v1\"", 0, ErrorKind::kNone, false},
      // What is no entity-tag is never sent: a whole fetch instead.
      {"/etag/v1", "\"v1\"\rX-Injected: yes", size, 200, "\"v1\"", 0, ErrorKind::kNone, true},
      {"/etag/v1", "\"v0\"", size, 200, "\"v1\"", 0, ErrorKind::kNone, true},
      // The redirect's own tag is not the answer's.
      {"/etag/v1/via", "", size, 200, "\"v1\"", 0, ErrorKind::kNone, true},
      {"/build", "", size, 200, "", 0, ErrorKind::kNone, true},
      {"/etag/v1", "", size - 1, 200, "\"v1\"", int(Mismatch::kLong), ErrorKind::kVerification, false},
      {"/endless", "", kSmallCap, 200, "", int(Mismatch::kLong), ErrorKind::kVerification, false},
      {"/gzip-endless", "", kSmallCap, 200, "", int(Mismatch::kWire), ErrorKind::kVerification, false},
      // Only an entity-tag is kept, so that only one can be sent back.
      {"/etag-raw/cr", "", size, 200, "", 0, ErrorKind::kNone, true},
      {"/etag-raw/long", "", size, 200, "", 0, ErrorKind::kNone, true},
      {"/etag-raw/bare", "", size, 200, "", 0, ErrorKind::kNone, true},
      {"/etag-raw/weak", "", size, 200, "W/\"w\"", 0, ErrorKind::kNone, true},
  };
  for (const Case& c : cases) {
    const std::string what = std::string(c.path) + " if-none-match " + c.if_none_match;
    std::string body = "stale";
    FetchResponse response;
    Error err = fetchToMemory(server_->url(c.path), TransferLimits{}, FetchBounds::forBody(c.cap),
                              c.if_none_match, &body, &response);
    EXPECT_EQ(err.kind(), c.kind) << what << ": " << err.toString();
    EXPECT_EQ(err.code(), c.code) << what << ": " << err.toString();
    EXPECT_EQ(response.status, c.status) << what;
    EXPECT_EQ(response.etag, c.etag) << what;
    EXPECT_TRUE(body == (c.body ? payload_ : std::string())) << what << ": " << body.size() << " bytes";
    if (err.ok()) {
      EXPECT_EQ(response.body_bytes, body.size()) << what;
      const std::string final_path = std::string(c.path).substr(0, std::string(c.path).rfind("/via"));
      EXPECT_EQ(response.effective_url, server_->url(final_path)) << what;
    }
  }
  // The one header of ours, and only when asked for.
  const std::vector<std::string> log = server_->requests();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[0].find("If-None-Match"), std::string::npos) << log[0];
  EXPECT_NE(log[1].find("[\"If-None-Match\", \"\\\"v1\\\"\"]"), std::string::npos) << log[1];
  EXPECT_EQ(log[2].find("If-None-Match"), std::string::npos) << log[2];
  EXPECT_EQ(log[2].find("Injected"), std::string::npos) << log[2];
}

TEST(EntityTagTest, OnlyRfc9110TagsOfAtMost256Bytes) {
  const std::string longest = "\"" + std::string(254, 'b') + "\"";
  struct Case {
    std::string tag;
    bool ok;
  } cases[] = {
      {"\"v1\"", true},
      {"W/\"v1\"", true},
      {"\"\"", true},
      {"\"!#~\"", true},
      {longest, true},
      {"\"" + std::string(255, 'b') + "\"", false},
      {"W/" + longest, false},
      {"", false},
      {"v1", false},
      {"\"v1", false},
      {"w/\"v1\"", false},
      {R"("a"b")", false},
      {"\"x\"\rX-Injected: yes", false},
      {"\"a\rb\"", false},
      {"\"a\nb\"", false},
      {"\"a b\"", false},
      {"\"a\tb\"", false},
      {"\"caf\xc3\xa9\"", false},
      {"\"v1\" ", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isEntityTag(c.tag), c.ok) << "'" << c.tag << "'";
}

TEST_F(DownloadTest, AFetchWithADeadlineEndsThere) {
  // Fast enough for the average-rate limit, far too slow for the deadline.
  FetchBounds bounds = FetchBounds::forBody(payload_.size());
  bounds.deadline = std::chrono::seconds(1);
  std::string body;
  FetchResponse response;
  Error err = fetchToMemory(server_->url("/paced/4096"), TransferLimits{}, bounds, "", &body, &response);
  EXPECT_EQ(err.kind(), ErrorKind::kHttpClient) << err.toString();
  EXPECT_EQ(err.code(), kCurlTimedOut) << err.toString();
  EXPECT_TRUE(body.empty());
  // Within the deadline, the same bounds take the whole body.
  err = fetchToMemory(server_->url("/build"), TransferLimits{}, bounds, "", &body, &response);
  EXPECT_TRUE(err.ok()) << err.toString();
  EXPECT_TRUE(body == payload_);
}

TEST_F(DownloadTest, AStatusIsReportedNotJudged) {
  std::string body;
  FetchResponse response;
  Error err = fetchToMemory(server_->url("/status/404"), TransferLimits{}, FetchBounds::forBody(1024), "",
                            &body, &response);
  EXPECT_TRUE(err.ok()) << err.toString();
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(body, "error page\n");
}

// ENOSPC and a libcurl timeout are both 28: only the kind tells them apart.
TEST_F(DownloadTest, AFullDiskAndATimeoutAreToldApartByKind) {
  static_assert(ENOSPC == kCurlTimedOut, "the case this test is about");
  TransferLimits limits;
  limits.stall_time = std::chrono::seconds(1);
  Error timeout = downloadFile(server_->url("/stall/5"), target_path_, target(), limits);
  EXPECT_EQ(timeout.kind(), ErrorKind::kHttpClient) << timeout.toString();
  EXPECT_EQ(timeout.code(), kCurlTimedOut) << timeout.toString();
  ExpectUntouched("timeout");

  // A disk with no room for the build: the staged file's writes fail,
  // through the Env in force on this thread, which the staging takes.
  qmtest::FaultyEnv full;
  full.full_from_write = 1;
  Error e;
  {
    const EnvScope scope(full);
    e = downloadFile(server_->url("/build"), target_path_, target());
  }
  EXPECT_EQ(qmtest::EventLog::describe(e), "system " + std::to_string(ENOSPC)) << e.toString();
  EXPECT_GE(full.writes.load(), 1) << "the staging wrote through the Env in force";
  ExpectUntouched("a full disk");
}

}  // namespace
}  // namespace quillmarsh

namespace {

// Retry-After's date: the preferred form only, read as UTC.
TEST(HttpDateTest, ReadsTheImfFixdateAndNothingElse) {
  struct Case {
    const char* text;
    std::int64_t seconds;  // -1: refused
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Tue, 29 Feb 2028 23:59:59 GMT", 1835481599},
      {"Sunday, 06-Nov-94 08:49:37 GMT", -1},  // RFC 850's form
      {"Sun Nov  6 08:49:37 1994", -1},        // asctime's
      {"Sun, 06 Foo 1994 08:49:37 GMT", -1},
      {"Sun, 32 Nov 1994 08:49:37 GMT", -1},
      {"Sun, 06 Nov 1994 24:49:37 GMT", -1},
      {"Wed, 31 Feb 2027 08:49:37 GMT", -1},  // no such day, not 3 March
      {"Sat, 31 Dec 2016 23:59:60 GMT", -1},  // a leap second, which Unix time does not name
      {"Sun, 06 Nov 1994 08:49:37 UTC", -1},
      {"120", -1},
  };
  for (const Case& c : cases) {
    std::int64_t got = -1;
    const bool read = quillmarsh::parseHttpDate(c.text, &got);
    EXPECT_EQ(read, c.seconds >= 0) << c.text;
    if (read) {
      EXPECT_EQ(got, c.seconds) << c.text;
    }
  }
}

}  // namespace
