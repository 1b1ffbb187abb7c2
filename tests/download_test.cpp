/*
 * Runs downloadFile against a local fixture server and checks the one promise that matters: the
 * target ends up holding exactly the pinned build, or stays as it was. Each server path plays one
 * kind of answer, such as redirects, compression, broken transfers or endless bodies. After a call
 * the tests look at the file's content and mode and at its directory, where a leftover temporary
 * file would show. Proxy behaviour is driven through environment variables, which ScopedEnv
 * restores, and is read from the outcome or from the server's request log.
 */
#include "updater/download.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "support.hpp"

namespace quillmarsh {
namespace {

using Names = std::vector<std::string>;

// Sets or unsets one environment variable for the life of the object.
class ScopedEnv {
 public:
  // A null value unsets the variable, which is not the same as setting it to an empty one. The old
  // value is copied before the change, because the pointer from getenv may not survive setenv.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Objects in one scope are destroyed in reverse order, so nested changes to the same variable
  // unwind correctly.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the callers pass string
  // literals.
  const char* name_;
  // Empty when the variable was not set before, so that the destructor unsets it and does not
  // leave an empty value behind.
  std::optional<std::string> old_;
};

// The served payload and the target live in separate directories. That way the listing of dir_
// contains the target and whatever a download left beside it, and nothing else.
class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    payload_ = qmtest::pseudoRandom(size_t{300} * 1024, 7);
    digest_ = qmtest::sha256Hex(payload_);
    qmtest::writeFile(files_ / "payload", payload_);
    server_.emplace(files_ / "payload");
    ASSERT_TRUE(server_->started()) << "could not start tests/fixture_server.py";
    target_path_ = dir_ / "prog";
    // The mode is part of the test: both outcomes expect 0755 afterwards, so a replacement must
    // carry over the mode of the old file.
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
    // Compared inside EXPECT_TRUE, so that a mismatch prints the message and not 300 KiB of binary
    // data.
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

// The text in why tells which guard stopped a row. "GET" marks a failed transfer, while "shorter",
// "longer" and "digest" mark bytes that arrived but are not the build. So /truncated fails as a
// transfer, and /short completes with too few bytes. Ten redirects are followed and the eleventh
// is not.
TEST_F(DownloadTest, OnlyTheExactBuildReplacesTheFile) {
  ScopedEnv no_proxy_env("http_proxy", nullptr);
  struct Case {
    const char* path;
    bool ok;
    const char* why;  // part of the error text when it fails
  } cases[] = {
      {"/build", true, ""},
      {"/hops/1", true, ""},
      {"/hops/10", true, ""},
      {"/hops/11", false, "GET"},
      {"/loop", false, "GET"},
      {"/redirect-absolute", true, ""},
      {"/redirect-ftp", false, "GET"},
      {"/gzip", true, ""},
      {"/status/500", true, ""},  // the status is not looked at, the bytes are
      {"/status/404", false, "shorter"},
      {"/wrong", false, "digest"},
      {"/long", false, "longer than the pinned size"},
      {"/short", false, "shorter"},
      {"/truncated", false, "GET"},
      {"/reset", false, "GET"},
      {"/endless", false, "longer than the pinned size"},
      {"/endless-chunked", false, "longer than the pinned size"},
      {"/gzip-bomb", false, "longer than the pinned size"},
      {"/gzip-endless", false, "on the wire"},
  };
  for (const Case& c : cases) {
    // Puts the old build back, or a row that fails would be judged against the file a successful
    // row had written.
    qmtest::writeFile(target_path_, "old build", 0755);
    Error err = downloadFile(server_->url(c.path), target_path_, target());
    if (c.ok) {
      EXPECT_TRUE(err.ok()) << c.path << ": " << err.ToString();
      ExpectReplaced(c.path);
    } else {
      EXPECT_FALSE(err.ok()) << c.path << " was accepted";
      EXPECT_NE(err.ToString().find(c.why), std::string::npos) << c.path << ": " << err.ToString();
      ExpectUntouched(c.path);
    }
  }
}

TEST_F(DownloadTest, AcceptsThePinnedDigestInEitherCase) {
  std::string upper = digest_;
  for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'f' ? c - 'a' + 'A' : c);
  // A digest made only of decimal digits would have no upper-case form, and the test would prove
  // nothing.
  ASSERT_NE(upper, digest_);
  Error err = downloadFile(server_->url("/build"), target_path_, TargetBuild{upper, payload_.size()});
  EXPECT_TRUE(err.ok()) << err.ToString();
  ExpectReplaced("upper-case digest");
}

TEST_F(DownloadTest, ConnectionRefusedLeavesTheFile) {
  const std::string url = "http://127.0.0.1:" + std::to_string(qmtest::closedPort()) + "/build";
  Error err = downloadFile(url, target_path_, target());
  EXPECT_FALSE(err.ok());
  EXPECT_NE(err.ToString().find("GET"), std::string::npos) << err.ToString();
  ExpectUntouched("connection refused");
}

// The rate is averaged over a window, here shortened to two seconds. At 32 KiB/s the 96 KiB take
// three seconds, longer than the window, and still pass, so the limit is on speed and not on total
// time. At 40 bytes per second the average is far below 1024, and the transfer is cut.
TEST(DownloadRateTest, ATransferThatAveragesUnderOneKibPerSecondFails) {
  // 96 KiB: at 32 KiB/s the transfer outlasts the two-second window.
  const std::string payload = qmtest::pseudoRandom(size_t{96} * 1024, 11);
  qmtest::TempDir files;
  qmtest::writeFile(files / "payload", payload);
  qmtest::FixtureServer server(files / "payload");
  ASSERT_TRUE(server.started());
  TransferLimits limits;
  limits.stall_seconds = 2;
  struct Case {
    const char* path;
    bool ok;
  } cases[] = {
      {"/paced/32768", true},  // slow and steady: never cut
      {"/paced/40", false},    // a trickle: cut after the window
      {"/stall/20", false},    // nothing at all after the first KiB
  };
  for (const Case& c : cases) {
    // A fresh directory for each row, so neither the file nor a leftover can come from the row
    // before.
    qmtest::TempDir dir;
    qmtest::writeFile(dir / "prog", "old build", 0755);
    Error err = downloadFile(server.url(c.path), dir / "prog",
                             TargetBuild{qmtest::sha256Hex(payload), payload.size()}, limits);
    EXPECT_EQ(err.ok(), c.ok) << c.path << ": " << err.ToString();
    EXPECT_TRUE(qmtest::readFile(dir / "prog") == (c.ok ? payload : "old build")) << c.path;
    EXPECT_EQ(qmtest::listDir(dir.path()), Names{"prog"}) << c.path;
    if (!c.ok) {
      EXPECT_NE(err.ToString().find("GET"), std::string::npos) << c.path << ": " << err.ToString();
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
  // Counts the separators between the logged name and value pairs. Four headers have three
  // separators, hence the + 1 below.
  for (size_t at = r.find("], [\""); at != std::string::npos; at = r.find("], [\"", at + 1)) ++headers;
  EXPECT_EQ(headers + 1, 4u) << r;
}

// The link must remain a link and the file behind it must change. Renaming a new file over the
// path as given would replace the link and leave the old build in place.
TEST_F(DownloadTest, TargetThatIsASymlinkIsReplacedThroughIt) {
  const std::string link = dir_ / "link";
  ASSERT_EQ(::symlink("prog", link.c_str()), 0);
  ASSERT_TRUE(downloadFile(server_->url("/gzip"), link, target()).ok());
  EXPECT_TRUE(qmtest::readFile(target_path_) == payload_);
  char buf[16];
  // readlink adds no terminating zero, so only the length is compared: 4, for "prog".
  ASSERT_EQ(::readlink(link.c_str(), buf, sizeof buf), 4);
  EXPECT_EQ(qmtest::listDir(dir_.path()), (Names{"link", "prog"}));
}

// The empty request log shows that the place for the new file is opened before the server is
// asked.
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
  // Whatever the user's list says, unset, empty, unrelated or a wildcard, both local names must be
  // reached directly. The cast gives all the elements one type, which the loop over a braced list
  // needs.
  for (const char* no_proxy : {static_cast<const char*>(nullptr), "", "example.com", "*"}) {
    ScopedEnv np("no_proxy", no_proxy);
    // The upper-case variable is cleared as well, or a value from the surrounding environment
    // could decide the result.
    ScopedEnv np_upper("NO_PROXY", nullptr);
    for (const std::string host : {"127.0.0.1", "localhost"}) {
      qmtest::writeFile(target_path_, "old build", 0755);
      const std::string url = "http://" + host + ":" + port + "/build";
      Error err = downloadFile(url, target_path_, target());
      EXPECT_TRUE(err.ok()) << url << " with no_proxy=" << (no_proxy ? no_proxy : "(unset)") << ": "
                            << err.ToString();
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
  ASSERT_TRUE(err.ok()) << err.ToString();
  ExpectReplaced("through proxy");
  const std::vector<std::string> log = server_->requests();
  ASSERT_EQ(log.size(), 1u);
  // A proxy is sent the full address as the request target; a direct request would carry only
  // "/build".
  EXPECT_NE(log[0].find("\"target\": \"http://updates.invalid/build\""), std::string::npos) << log[0];
}

TEST_F(DownloadTest, Ipv6LoopbackWorksAndBypassesTheProxy) {
  int s = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  // Tries the loopback address with port 0, which lets the system choose a free port. The probe
  // socket is closed again before the fixture starts, and a machine without IPv6 skips the test.
  const bool have_v6 = s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (s >= 0) ::close(s);
  if (!have_v6) GTEST_SKIP() << "no IPv6 loopback on this machine";
  qmtest::FixtureServer v6(files_ / "payload", "::1");
  ASSERT_TRUE(v6.started());
  const std::string dead_proxy = "http://127.0.0.1:" + std::to_string(qmtest::closedPort());
  // Every request sent to this proxy would fail, so success means that ::1 was reached directly.
  ScopedEnv proxy("http_proxy", dead_proxy.c_str());
  Error err = downloadFile(v6.url("/build"), target_path_, target());
  EXPECT_TRUE(err.ok()) << v6.url("/build") << ": " << err.ToString();
  ExpectReplaced("ipv6");
}

// The local entries are appended to the user's list, and an unset list counts as an empty one. "*"
// stays alone because libcurl takes it as a wildcard only when it is the whole list.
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

// With neither digest nor size there is nothing to check the bytes against, so the call must fail
// and leave the old file.
TEST(DownloadNoPinTest, RefusesToRunWithoutAPinnedBuild) {
  qmtest::TempDir t;
  qmtest::writeFile(t / "prog", "old", 0755);
  EXPECT_FALSE(downloadFile("http://127.0.0.1:1/x", t / "prog", TargetBuild{"", 0}).ok());
  EXPECT_EQ(qmtest::readFile(t / "prog"), "old");
}

}  // namespace
}  // namespace quillmarsh
