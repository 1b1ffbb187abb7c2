// A program's own headers (a bearer token): checked as HTTP allows, and
// sent to their own origin only, through redirects and to builds hosted
// elsewhere, against two real servers on loopback.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support.hpp"
#include "updater/cycle/settings_check.hpp"
#include "updater/net/fetch.hpp"
#include "updater/net/request_headers.hpp"
#include "updater/net/transport.hpp"
#include "updater/net/url.hpp"
#include "updater/transfer/intake.hpp"
#include "updater/transfer/transfer.hpp"

namespace {

using quillmarsh::Error;
using quillmarsh::ErrorKind;
using quillmarsh::RequestHeaders;

TEST(RequestHeadersTest, AcceptsOnlyWhatHttpAllows) {
  struct Case {
    const char* what;
    std::string name;
    std::string value;
    bool accepted;
  } cases[] = {
      {"a bearer token", "Authorization", "Bearer abc.DEF-123_~+/=", true},
      {"an empty value", "X-Empty", "", true},
      {"a tab inside", "X-Tab", "a\tb", true},
      {"bytes past ASCII", "X-Obs", "caf\xc3\xa9", true},
      {"a name of every token character", "!#$%&'*+-.^_`|~09azAZ", "v", true},
      {"no name", "", "v", false},
      {"a space in the name", "X A", "v", false},
      {"a colon in the name", "X:A", "v", false},
      {"CR LF and another header", "X-A", "a\r\nHost: evil", false},
      {"a bare LF", "X-A", "a\nb", false},
      {"a bare CR", "X-A", "a\rb", false},
      {"a NUL", "X-A", std::string("a\0b", 3), false},
      {"a DEL", "X-A", "a\x7f", false},
      {"a space first", "X-A", " a", false},
      {"a tab last", "X-A", "a\t", false},
      {"Host", "Host", "example.com", false},
      {"Range, in another case", "range", "bytes=0-", false},
      {"If-None-Match", "If-None-Match", "\"x\"", false},
      {"Content-Length", "Content-Length", "1", false},
      {"Transfer-Encoding", "Transfer-Encoding", "chunked", false},
  };
  for (const Case& c : cases) {
    const Error e = quillmarsh::checkHeader(c.name, c.value);
    EXPECT_EQ(e.ok(), c.accepted) << c.what << ": " << e.toString();
    if (!c.accepted) {
      EXPECT_EQ(e.kind(), ErrorKind::kRefused) << c.what;
    }
    // The one check of the settings refuses them for it, before any cycle.
    quillmarsh::UpdateSettings s;
    s.running_version = "1.0";
    s.target = {"2.0", "http://127.0.0.1:1/b", std::string(64, 'a'), 1};
    s.headers = {{c.name, c.value}};
    const Error settings = quillmarsh::checkSettings(s);
    EXPECT_EQ(settings.ok(), c.accepted) << c.what << ": " << settings.toString();
    if (!c.accepted) {
      EXPECT_NE(settings.what().find("headers"), std::string::npos) << c.what << ": " << settings.toString();
    }
  }
}

TEST(RequestHeadersTest, AnOriginIsSchemeHostAndPort) {
  struct Case {
    const char* url;
    const char* origin;  // null: refused
  } cases[] = {
      {"http://127.0.0.1:8080/a/b.json", "http://127.0.0.1:8080"},
      {"http://Example.COM/x", "http://example.com:80"},
      {"http://example.com:80/y?z", "http://example.com:80"},
      {"HTTPS://example.com/x", "https://example.com:443"},
      {"https://example.com:8443/", "https://example.com:8443"},
      {"http://[::1]:81/", "http://[::1]:81"},
      {"http://user:secret@example.com/", "http://example.com:80"},
      {"ftp://example.com/x", nullptr},
      {"not an address", nullptr},
  };
  for (const Case& c : cases) {
    std::string origin;
    const Error e = quillmarsh::originOf(c.url, &origin);
    if (c.origin == nullptr) {
      EXPECT_FALSE(e.ok()) << c.url << " gave " << origin;
    } else {
      EXPECT_TRUE(e.ok()) << c.url << ": " << e.toString();
      EXPECT_EQ(origin, c.origin) << c.url;
    }
  }
  RequestHeaders h;
  ASSERT_TRUE(RequestHeaders::make("http://Example.com/channel/stable.json",
                                   {{"Authorization", "Bearer t"}, {"X-Empty", ""}}, &h)
                  .ok());
  const std::vector<std::string> both = {"Authorization: Bearer t", "X-Empty;"};
  EXPECT_EQ(h.linesFor("http://example.com:80/1.0/b"), both);
  EXPECT_TRUE(h.linesFor("https://example.com/1.0/b").empty()) << "another scheme";
  EXPECT_TRUE(h.linesFor("http://example.com:8080/1.0/b").empty()) << "another port";
  EXPECT_TRUE(h.linesFor("http://cdn.example.com/1.0/b").empty()) << "another host";
  EXPECT_TRUE(h.linesFor("garbage").empty()) << "no address";
}

// Two servers on loopback, two origins: the headers are bound to the first.
class HeadersOriginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    payload_ = qmtest::pseudoRandom(50000, 7);
    qmtest::writeFile(files_.path() + "/payload", payload_);
    origin_.emplace(files_.path() + "/payload");
    other_.emplace(files_.path() + "/payload");
    ASSERT_TRUE(origin_->started() && other_->started());
    ASSERT_TRUE(RequestHeaders::make(origin_->url("/channel/stable.json"),
                                     {{"Authorization", "Bearer s3cret"}}, &headers_)
                    .ok());
  }

  // How many requests `server` received since `from`, and how many of
  // them carried the token.
  static std::pair<size_t, size_t> seen(const qmtest::FixtureServer& server, size_t from) {
    const std::vector<std::string> lines = server.requests();
    size_t with = 0;
    for (size_t i = from; i < lines.size(); ++i) {
      const nlohmann::json request = nlohmann::json::parse(lines[i]);
      for (const auto& kv : request["headers"]) {
        if (kv[0] == "Authorization" && kv[1] == "Bearer s3cret") ++with;
      }
    }
    return {lines.size() - std::min(from, lines.size()), with};
  }

  std::string payload_;
  qmtest::TempDir files_;
  qmtest::TempDir dir_;
  std::optional<qmtest::FixtureServer> origin_;
  std::optional<qmtest::FixtureServer> other_;
  RequestHeaders headers_;
};

TEST_F(HeadersOriginTest, TheTokenGoesToItsOriginAndNowhereElse) {
  const std::string to_other = "/redirect-port/" + std::to_string(other_->port()) + "/build";
  const std::string to_origin = "/redirect-port/" + std::to_string(origin_->port()) + "/build";
  struct Case {
    const char* what;
    std::string url;
    size_t origin_requests;  // each carrying the token
    size_t other_requests;   // none carrying it
  } cases[] = {
      {"the origin itself", origin_->url("/build"), 1, 0},
      {"redirects within the origin", origin_->url("/hops/2"), 3, 0},
      {"a redirect to another origin", origin_->url(to_other), 1, 1},
      {"a build on another origin", other_->url("/build"), 0, 1},
      {"another origin that redirects back", other_->url(to_origin), 1, 1},
  };
  const quillmarsh::TargetBuild target{qmtest::sha256Hex(payload_), payload_.size()};
  for (const Case& c : cases) {
    const size_t origin_from = origin_->requests().size();
    const size_t other_from = other_->requests().size();
    const std::string file = dir_.path() + "/prog";
    qmtest::writeFile(file, "old build", 0755);
    quillmarsh::TransferOptions options;
    options.headers = &headers_;
    quillmarsh::HttpTransport transport;
    quillmarsh::Transfer transfer;
    const Error e = transfer.run(
        transport, c.url, quillmarsh::BodyKey{target.sha256, target.size, target.sha256},
        [&](std::unique_ptr<quillmarsh::Intake>* out) { return quillmarsh::stageBuild(file, target, out); },
        {}, options);
    EXPECT_TRUE(e.ok()) << c.what << ": " << e.toString();
    EXPECT_EQ(qmtest::readFile(file), payload_) << c.what;
    const auto [at_origin, origin_with] = seen(*origin_, origin_from);
    const auto [at_other, other_with] = seen(*other_, other_from);
    EXPECT_EQ(at_origin, c.origin_requests) << c.what;
    EXPECT_EQ(origin_with, c.origin_requests) << c.what << ": every request to the origin carries the token";
    EXPECT_EQ(at_other, c.other_requests) << c.what;
    EXPECT_EQ(other_with, 0u) << c.what << ": no request to another origin carries the token";
  }
}

}  // namespace
