/*
 * Exercises the path from a signed manifest to the release entry it names, lowest layer first:
 * Base64, version order, UTC times and public keys, then a whole signed envelope, then a channel
 * that fetches one over HTTP. The envelope cases call openManifest with a fixed time and a choice
 * of pinned keys, so they need no server. The channel cases reuse the same key pairs and add a
 * local server whose manifest file is rewritten between calls to refresh(). What a channel carries
 * from one refresh to the next is checked through its results, its serial and the server's request
 * log.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quillmarsh/updater.hpp"
#include "support.hpp"
#include "updater/base64.hpp"
#include "updater/channel_access.hpp"
#include "updater/fetch.hpp"
#include "updater/manifest.hpp"
#include "updater/signature.hpp"

namespace quillmarsh {
namespace {

using qmtest::entryOf;
using qmtest::Keys;
using qmtest::payloadOf;

// Has the form of a SHA-256 digest in hex, which is all these tests need: they pass it through
// manifests and never download the build it would describe.
const std::string kHex(64, 'a');

// The decoder must accept exactly one spelling of each byte string. In "Zg==" the second character
// is 32, or 100000 in bits: two bits finish the byte 'f' and the other four are zero. In "Zh==" it
// is 33, or 100001, so a bit is left over and the text is refused although the decoded byte would
// be the same.
TEST(Base64Test, DecodesRfc4648VectorsAndNothingElse) {
  struct Case {
    const char* text;
    bool ok;
    const char* want;
  } cases[] = {
      {"", true, ""},
      {"Zg==", true, "f"},
      {"Zm8=", true, "fo"},
      {"Zm9v", true, "foo"},
      {"Zm9vYg==", true, "foob"},
      {"Zm9vYmE=", true, "fooba"},
      {"Zm9vYmFy", true, "foobar"},
      {"+/+/", true, "\xfb\xff\xbf"},
      {"Zg", false, ""},        // padding missing
      {"Zg=", false, ""},       // short
      {"Zh==", false, ""},      // bits left over by the padding are not zero
      {"Zm9=", false, ""},      // the same, one pad
      {"Zg==Zg==", false, ""},  // padding inside
      {"Z===", false, ""},      // too much padding
      {"Zm9v\n", false, ""},    // white space
      {"Zm 9", false, ""},      // white space
      {"Zm-_", false, ""},      // the URL alphabet
      {"====", false, ""},      // nothing but padding
  };
  for (const Case& c : cases) {
    // Starting from a non-empty value shows that decodeBase64 overwrites the output on failure
    // too: the refused rows expect it to come back empty.
    std::string out = "stale";
    EXPECT_EQ(decodeBase64(c.text, &out), c.ok) << "'" << c.text << "'";
    EXPECT_EQ(out, c.want) << "'" << c.text << "'";
  }
}

// Numeric parts may not have leading zeros, which refuses both "01.2.3" and the pre-release
// "1.2.3-01", while a lone 0 as in "1.0.0-0.3.7" is fine. Hyphens may appear anywhere inside an
// identifier, so "1.0.0-x-y-z.--" is valid, but an empty identifier, as in "1.2.3-a..b", is not.
TEST(SemVerTest, ValidVersionsOnly) {
  struct Case {
    const char* version;
    bool valid;
  } cases[] = {
      {"0.0.0", true},          {"1.2.3", true},         {"10.20.30", true},       {"1.0.0-alpha", true},
      {"1.0.0-alpha.1", true},  {"1.0.0-0.3.7", true},   {"1.0.0-x.7.z.92", true}, {"1.0.0-x-y-z.--", true},
      {"1.0.0+20130313", true}, {"1.0.0-a+b.c-d", true}, {"0.0.0-alpha.2", true},  {"1.2", false},
      {"1.2.3.4", false},       {"01.2.3", false},       {"1.02.3", false},        {"1.2.03", false},
      {"1.2.3-", false},        {"1.2.3-01", false},     {"1.2.3-a..b", false},    {"1.2.3+", false},
      {"1.2.3+a..b", false},    {"1.2.3-a_b", false},    {"v1.2.3", false},        {"", false},
      {"1.2.3 ", false},        {"1..3", false},         {"-1.2.3", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isSemVer(c.version), c.valid) << "'" << c.version << "'";
}

TEST(SemVerTest, PrecedenceAsSemVerOrdersIt) {
  // Each comes before the next.
  const char* chain[] = {"0.0.0-alpha.2", "0.0.0-alpha.3", "0.0.0-alpha.10", "0.0.0",
                         "0.9.9",         "1.0.0-alpha",   "1.0.0-alpha.1",  "1.0.0-alpha.beta",
                         "1.0.0-beta",    "1.0.0-beta.2",  "1.0.0-beta.11",  "1.0.0-rc.1",
                         "1.0.0",         "1.0.1",         "1.10.0",         "2.0.0"};
  const size_t n = sizeof chain / sizeof chain[0];
  for (size_t i = 0; i < n; ++i) {
    // Comparing all 16 by 16 pairs, not just neighbours, also checks that the order is transitive
    // and that swapping the arguments swaps the sign. A new version must be inserted at its exact
    // rank, because the expected result comes from the indexes alone.
    for (size_t j = 0; j < n; ++j) {
      const int c = compareSemVer(chain[i], chain[j]);
      EXPECT_EQ(c < 0, i < j) << chain[i] << " vs " << chain[j];
      EXPECT_EQ(c == 0, i == j) << chain[i] << " vs " << chain[j];
    }
  }
  EXPECT_EQ(compareSemVer("1.0.0+a", "1.0.0+b"), 0) << "build metadata is ignored";
  EXPECT_EQ(compareSemVer("1.0.0-rc.1+x", "1.0.0-rc.1"), 0);
}

// 2000 is a leap year because 400 divides it, while 2100 is divisible by 100 but not by 400, so
// its 29 February is refused. Hour 24, second 60 and a numeric offset are refused as well: the one
// accepted form ends in Z.
TEST(ManifestTest, ReadsOnlyRealUtcTimes) {
  struct Case {
    const char* text;
    bool ok;
    std::int64_t seconds;
  } cases[] = {
      {"1970-01-01T00:00:00Z", true, 0},         {"2027-01-31T00:00:00Z", true, 1801353600},
      {"2000-02-29T23:59:59Z", true, 951868799}, {"2100-02-29T00:00:00Z", false, 0},  // not a leap year
      {"2027-13-01T00:00:00Z", false, 0},        {"2027-01-32T00:00:00Z", false, 0},
      {"2027-01-31T24:00:00Z", false, 0},        {"2027-01-31T00:00:60Z", false, 0},
      {"2027-01-31 00:00:00Z", false, 0},        {"2027-01-31T00:00:00", false, 0},
      {"2027-01-31T00:00:00+00:00", false, 0},   {"27-01-31T00:00:00Z", false, 0},
  };
  for (const Case& c : cases) {
    std::int64_t got = -1;
    EXPECT_EQ(parseUtc(c.text, &got), c.ok) << c.text;
    // For a refused text only the return value is checked; the 0 in those rows is a filler.
    if (c.ok) {
      EXPECT_EQ(got, c.seconds) << c.text;
    }
  }
}

// The accepted key is compared with what the openssl tool says about the same file, so the parser
// is not checked against its own output. The refused inputs range from text that is no PEM at all
// to a sound key on another curve.
TEST(SignatureTest, OnlyUncompressedP256KeysAreRead) {
  qmtest::TempDir t;
  Keys keys(t);
  const std::string pem = keys.make("a");
  PublicKey key;
  ASSERT_TRUE(parsePublicKey(pem, &key).ok());
  // 91 bytes are 26 of DER header, which names the algorithm and the curve, and 65 of uncompressed
  // point: one format byte and two coordinates of 32 bytes.
  EXPECT_EQ(key.spki.size(), 91u);
  // keyid is the SHA-256 of the DER, as `openssl pkey -outform DER` gives it.
  std::string der;
  ASSERT_EQ(
      qmtest::runCommand({"openssl", "pkey", "-pubin", "-in", t / "a.pub.pem", "-outform", "DER"}, "", &der),
      0);
  EXPECT_EQ(key.keyid, qmtest::sha256Hex(der));

  std::string p384;
  // This key is well formed and differs only in its curve, so its refusal shows that the parser
  // looks at the curve and not just at the encoding.
  ASSERT_EQ(qmtest::runCommand({"sh", "-c",
                                "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 | "
                                "openssl pkey -pubout"},
                               "", &p384),
            0);
  struct Case {
    const char* name;
    std::string pem;
  } cases[] = {
      {"P-384", p384},
      {"no PEM", "hello"},
      {"not base64", "-----BEGIN PUBLIC KEY-----\n!!!!\n-----END PUBLIC KEY-----\n"},
      {"a private key", qmtest::readFile(t / "a.pem")},
      {"truncated", pem.substr(0, 60) + "\n-----END PUBLIC KEY-----\n"},
  };
  for (const Case& c : cases) {
    Error err = parsePublicKey(c.pem, &key);
    EXPECT_EQ(err.kind(), ErrorKind::kRefused) << c.name << ": " << err.toString();
  }
}

// Gives each test two fresh key pairs, a and b. A test pins one or both and signs with either,
// which is how it gets a valid signature made by a key that is not pinned.
class ManifestOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pub_a_ = keys_.make("a");
    pub_b_ = keys_.make("b");
    ASSERT_TRUE(parsePublicKey(pub_a_, &a_).ok());
    ASSERT_TRUE(parsePublicKey(pub_b_, &b_).ok());
  }

  qmtest::TempDir t_;
  // Built from t_, so it must stay declared after it: members are initialized in the order of
  // declaration and destroyed in reverse.
  Keys keys_{t_};
  std::string pub_a_, pub_b_;
  PublicKey a_, b_;
};

// Each row changes one thing in an otherwise good envelope and names the refusal it expects, which
// also pins the order of the checks. The row without signatures carries "e30=", which decodes to
// "{}": it fails on the signature, not on the missing fields, so the payload is not judged before
// a signature holds. The row with "e30" has no signatures either, yet it is malformed, since
// decoding comes first.
TEST_F(ManifestOpenTest, AcceptsOnlyWhatAPinnedKeySignedForThisBuild) {
  // To the second this is 08:00:00Z, the very expiry of the "expired" row. A manifest is therefore
  // already expired at the moment it names, not one second later.
  const std::int64_t now = 1800000000;  // 2027-01-15
  const std::string good_entry = entryOf("1.2.0", "1.2.0/quillmarsh-linux", kHex, "42");
  const std::string builds = R"({"quillmarsh-linux": )" + good_entry + "}";
  // Serial and size are handed over as text, so that rows can put -7, 7.5 or 9223372036854775808
  // into the JSON. The last is 2^63, one more than a signed 64-bit size can hold.
  const std::string good = payloadOf("quillmarsh", "7", "2027-01-31T00:00:00Z", builds);
  const std::string a = keys_.priv("a");
  const std::string b = keys_.priv("b");
  struct Case {
    const char* name;
    std::string envelope;
    std::vector<PublicKey> pinned;
    Mismatch refused;  // kDigest stands for "accepted"
  };
  const std::vector<PublicKey> only_a{a_};
  const std::vector<PublicKey> both{a_, b_};
  // One good signature by a pinned key is enough, wherever it stands: bad ones before it and
  // unknown ones after it do no harm. The list has a limit, though. Fifteen junk signatures and a
  // good one make 16 and pass; with sixteen junk ones the total is 17, and the envelope is
  // malformed even though the last signature is good.
  const Case cases[] = {
      {"signed by the pinned key", Keys::sign(good, {a}), only_a, Mismatch::kDigest},
      {"signed by the second of two pinned keys", Keys::sign(good, {b}), both, Mismatch::kDigest},
      {"a bad signature, then a good one", Keys::sign(good, {a}, {"--bogus-first"}), only_a,
       Mismatch::kDigest},
      {"another key's signature after a good one", Keys::sign(good, {a, b}), only_a, Mismatch::kDigest},
      {"wrong key", Keys::sign(good, {b}), only_a, Mismatch::kSignature},
      {"payload altered by one byte", Keys::sign(good, {a}, {"--flip", "payload"}), only_a,
       Mismatch::kSignature},
      {"signature altered by one byte", Keys::sign(good, {a}, {"--flip", "sig"}), only_a,
       Mismatch::kSignature},
      {"malformed DER", Keys::sign(good, {b}, {"--bogus-first"}), only_a, Mismatch::kSignature},
      {"no signatures", R"({"payloadType": "application/vnd.quillmarsh.manifest+json", "payload": "e30=",
           "signatures": []})",
       only_a, Mismatch::kSignature},
      {"wrong payloadType", Keys::sign(good, {a}, {"--type", "application/json"}), only_a,
       Mismatch::kPayloadType},
      {"malformed JSON", "{\"payloadType\": ", only_a, Mismatch::kMalformed},
      {"not an object", "[1, 2]", only_a, Mismatch::kMalformed},
      {"malformed base64", R"({"payloadType": "application/vnd.quillmarsh.manifest+json", "payload": "e30",
           "signatures": []})",
       only_a, Mismatch::kMalformed},
      {"payload not JSON", Keys::sign("not json", {a}), only_a, Mismatch::kMalformed},
      {"expired", Keys::sign(payloadOf("quillmarsh", "7", "2027-01-15T08:00:00Z", builds), {a}), only_a,
       Mismatch::kExpired},
      {"bad expiry", Keys::sign(payloadOf("quillmarsh", "7", "2027-01-31", builds), {a}), only_a,
       Mismatch::kMalformed},
      {"another program", Keys::sign(payloadOf("other", "7", "2027-01-31T00:00:00Z", builds), {a}), only_a,
       Mismatch::kProgram},
      {"negative serial", Keys::sign(payloadOf("quillmarsh", "-7", "2027-01-31T00:00:00Z", builds), {a}),
       only_a, Mismatch::kMalformed},
      {"fractional serial", Keys::sign(payloadOf("quillmarsh", "7.5", "2027-01-31T00:00:00Z", builds), {a}),
       only_a, Mismatch::kMalformed},
      {"only another system's entry",
       Keys::sign(payloadOf("quillmarsh", "7", "2027-01-31T00:00:00Z",
                            R"({"quillmarsh-darwin": )" + good_entry + "}"),
                  {a}),
       only_a, Mismatch::kNoBuild},
      {"entry with a bad version",
       Keys::sign(payloadOf("quillmarsh", "7", "2027-01-31T00:00:00Z",
                            R"({"quillmarsh-linux": )" + entryOf("1.2", "x", kHex, "42") + "}"),
                  {a}),
       only_a, Mismatch::kNoBuild},
      {"entry with a short digest",
       Keys::sign(payloadOf("quillmarsh", "7", "2027-01-31T00:00:00Z",
                            R"({"quillmarsh-linux": )" + entryOf("1.2.0", "x", "abc", "42") + "}"),
                  {a}),
       only_a, Mismatch::kNoBuild},
      {"sixteen signatures, the last one good", Keys::sign(good, {a}, {"--junk", "15"}), only_a,
       Mismatch::kDigest},
      {"seventeen signatures, the last one good", Keys::sign(good, {a}, {"--junk", "16"}), only_a,
       Mismatch::kMalformed},
      {"entry larger than a file can be",
       Keys::sign(
           payloadOf("quillmarsh", "7", "2027-01-31T00:00:00Z",
                     R"({"quillmarsh-linux": )" + entryOf("1.2.0", "x", kHex, "9223372036854775808") + "}"),
           {a}),
       only_a, Mismatch::kNoBuild},
      {"entry of size 0",
       Keys::sign(payloadOf("quillmarsh", "7", "2027-01-31T00:00:00Z",
                            R"({"quillmarsh-linux": )" + entryOf("1.2.0", "x", kHex, "0") + "}"),
                  {a}),
       only_a, Mismatch::kNoBuild},
  };
  for (const Case& c : cases) {
    Manifest m;
    Error err = openManifest(c.envelope, c.pinned, "quillmarsh", "quillmarsh-linux", now, &m);
    // The accepted rows all sign the same payload, so one set of expected fields serves them all.
    // An accepted row with another payload would need its own values here.
    if (c.refused == Mismatch::kDigest) {
      EXPECT_TRUE(err.ok()) << c.name << ": " << err.toString();
      EXPECT_EQ(m.serial, 7u) << c.name;
      EXPECT_EQ(m.expires, 1801353600) << c.name;
      EXPECT_EQ(m.build.version, "1.2.0") << c.name;
      EXPECT_EQ(m.build.url, "1.2.0/quillmarsh-linux") << c.name;
      EXPECT_EQ(m.build.size, 42u) << c.name;
    } else {
      EXPECT_EQ(err.kind(), ErrorKind::kVerification) << c.name << ": " << err.toString();
      // The kind is the same for every refusal; only the code, a Mismatch cast to int, tells which
      // check failed.
      EXPECT_EQ(err.code(), static_cast<int>(c.refused)) << c.name << ": " << err.toString();
    }
  }
}

// The signature covers this string, not the bare payload. Each part is preceded by its length, 29
// and 11 here, so no bytes can move between type and payload without changing what was signed.
TEST(ManifestTest, PreAuthEncodingIsDsseV1) {
  EXPECT_EQ(preAuthEncoding("http://example.com/HelloWorld", "hello world"),
            "DSSEv1 29 http://example.com/HelloWorld 11 hello world");
  // With both parts empty the separating spaces remain, hence two after the first 0 and one after
  // the second.
  EXPECT_EQ(preAuthEncoding("", ""), "DSSEv1 0  0 ");
}

// A channel against a real server: the manifest file is swapped between
// refreshes, as a publisher or an attacker would.
class ChannelTest : public ManifestOpenTest {
 protected:
  // The base class goes first, because serve() and settings() need its keys. The server starts
  // last, once the directories it serves from exist.
  void SetUp() override {
    ManifestOpenTest::SetUp();
    // The server's constructor takes a payload file, but the channel tests fetch only the
    // manifest, so the content does not matter.
    qmtest::writeFile(t_ / "payload", "unused");
    ::mkdir((t_ / "www").c_str(), 0755);
    ::mkdir((t_ / "www/channel").c_str(), 0755);
    server_.emplace(t_ / "payload", "127.0.0.1", t_ / "www");
    ASSERT_TRUE(server_->started());
  }

  // Signs a manifest with key a and writes it over the file that settings() points to, so the next
  // refresh() sees it. The default expiry lies far ahead because most channel tests run on the
  // real clock. The default url is relative: from /files/channel/stable.json it leads to
  // /files/1.2.0/quillmarsh-linux.
  void serve(const std::string& serial, const std::string& version,
             const std::string& expires = "2099-01-01T00:00:00Z",
             const std::string& url = "../1.2.0/quillmarsh-linux") {
    const std::string builds = R"({"quillmarsh-linux": )" + entryOf(version, url, kHex, "42") + "}";
    qmtest::writeFile(t_ / "www/channel/stable.json",
                      Keys::sign(payloadOf("quillmarsh", serial, expires, builds), {keys_.priv("a")}));
  }

  // Pins only key a, the one serve() signs with. Call it after SetUp, since the address comes from
  // the running server.
  ChannelSettings settings() const {
    ChannelSettings s;
    s.url = server_->url("/files/channel/stable.json");
    s.keys_pem = {pub_a_};
    s.program = "quillmarsh";
    s.build_name = "quillmarsh-linux";
    return s;
  }

  // Optional because it can be built only after SetUp has prepared the files. As a member of the
  // derived class it is destroyed before the base's temporary directory.
  std::optional<qmtest::FixtureServer> server_;
};

// One channel lives through all the steps, so each row starts from the state the rows before it
// left, and their order matters. A refused manifest must leave the accepted serial in force.
TEST_F(ChannelTest, KeepsTheAcceptedManifestAgainstReplaysRollbacksAndExpiry) {
  Channel channel(settings(), "1.0.0");
  Release entry;
  EXPECT_FALSE(channel.current(&entry));

  serve("5", "1.2.0");
  Error err = channel.refresh(&entry);
  ASSERT_TRUE(err.ok()) << err.toString();
  EXPECT_EQ(entry.version, "1.2.0");
  EXPECT_EQ(channel.serial(), 5u);
  EXPECT_EQ(entry.url, server_->url("/files/1.2.0/quillmarsh-linux"))
      << "resolved against the manifest's address";
  EXPECT_EQ(entry.sha256, kHex);
  EXPECT_EQ(entry.size, 42u);

  struct Step {
    const char* name;
    std::string serial, version, expires;
    ErrorKind kind;
    int code;
    std::uint64_t in_force;  // the serial in force afterwards
  } steps[] = {
      {"unchanged: a 304", "", "", "", ErrorKind::kNone, 0, 5},
      {"an older serial", "4", "1.3.0", "2099-01-01T00:00:00Z", ErrorKind::kVerification,
       int(Mismatch::kReplayed), 5},
      {"an older version", "6", "0.9.0", "2099-01-01T00:00:00Z", ErrorKind::kVerification,
       int(Mismatch::kRollback), 5},
      {"expired", "7", "1.3.0", "2020-01-01T00:00:00Z", ErrorKind::kVerification, int(Mismatch::kExpired), 5},
      {"the same serial again", "5", "1.2.0", "2099-01-02T00:00:00Z", ErrorKind::kNone, 0, 5},
      {"a newer one", "8", "1.3.0", "2099-01-01T00:00:00Z", ErrorKind::kNone, 0, 8},
      {"up to date", "9", "1.0.0", "2099-01-01T00:00:00Z", ErrorKind::kNone, 0, 9},
  };
  for (const Step& s : steps) {
    if (!s.serial.empty()) serve(s.serial, s.version, s.expires);
    err = channel.refresh(&entry);
    EXPECT_EQ(err.kind(), s.kind) << s.name << ": " << err.toString();
    EXPECT_EQ(err.code(), s.code) << s.name << ": " << err.toString();
    EXPECT_EQ(channel.serial(), s.in_force) << s.name;
  }
  // Only the fetch after an accepted manifest asks conditionally, with the
  // tag of the one in force.
  const std::vector<std::string> log = server_->requests();
  // One request for the first refresh and one for each of the seven steps. Eight stay below the
  // twelve after which a fetch drops the tag, so all but the first must be conditional; more steps
  // could break the loop below.
  ASSERT_EQ(log.size(), 8u);
  EXPECT_EQ(log[0].find("If-None-Match"), std::string::npos) << log[0];
  for (size_t i = 1; i < log.size(); ++i)
    EXPECT_NE(log[i].find("If-None-Match"), std::string::npos) << log[i];
}

TEST_F(ChannelTest, OneFetchInTwelveIsUnconditional) {
  // A 304 stands only on the tag; an older signed manifest sent once under
  // the real tag would be kept by 304s until it expires, but for this.
  Channel channel(settings(), "1.0.0");
  serve("5", "1.2.0");
  Release entry;
  // 26 fetches cover two full rounds of twelve and two more. Numbers 0, 12 and 24 must go out
  // without the tag, which shows that the count starts over each time. Those bring the whole
  // manifest with serial 5 again, and the refresh still succeeds because an equal serial is no
  // replay.
  for (int i = 0; i < 26; ++i) {
    Error err = channel.refresh(&entry);
    ASSERT_TRUE(err.ok()) << "fetch " << i << ": " << err.toString();
    ASSERT_EQ(channel.serial(), 5u) << "fetch " << i;
  }
  const std::vector<std::string> log = server_->requests();
  ASSERT_EQ(log.size(), 26u);
  for (size_t i = 0; i < log.size(); ++i) {
    const bool conditional = log[i].find("If-None-Match") != std::string::npos;
    EXPECT_EQ(conditional, i % 12 != 0) << "fetch " << i << ": " << log[i];
  }
}

// A relative reference is resolved against the manifest's address, and the result must be http or
// https with a host. The empty reference and "#f" would lead back to the manifest itself and are
// refused. "http:/x" and "http:x" name a scheme but no host, so they are refused and not read as
// paths on the base's host.
TEST(ResolveUrlTest, GivesOnlyAbsoluteHttpAddressesWithAHost) {
  const std::string base = "http://updates.example/channel/stable.json";
  struct Case {
    const char* ref;
    const char* want;  // null: refused
  } cases[] = {
      {"../1.2.0/quillmarsh-linux", "http://updates.example/1.2.0/quillmarsh-linux"},
      {"build", "http://updates.example/channel/build"},
      {"/x/y", "http://updates.example/x/y"},
      {"//mirror.example/x", "http://mirror.example/x"},
      {"https://cdn.example/x", "https://cdn.example/x"},
      {"HTTP://cdn.example/x", "http://cdn.example/x"},
      {"?v=2", "http://updates.example/channel/stable.json?v=2"},
      {"", nullptr},
      {"#f", nullptr},
      {"http:/x", nullptr},
      {"http:x", nullptr},
      {"https:", nullptr},
      {"ftp://cdn.example/x", nullptr},
      {"file:///etc/passwd", nullptr},
      {"javascript:alert(1)", nullptr},
      {"http://", nullptr},
  };
  for (const Case& c : cases) {
    std::string out = "stale";
    Error err = resolveUrl(base, c.ref, &out);
    if (c.want != nullptr) {
      EXPECT_TRUE(err.ok()) << "'" << c.ref << "': " << err.toString();
      EXPECT_EQ(out, c.want) << "'" << c.ref << "'";
    } else {
      EXPECT_FALSE(err.ok()) << "'" << c.ref << "' gave " << out;
      // Unlike decodeBase64, resolveUrl leaves the output as it was when it refuses.
      EXPECT_EQ(out, "stale") << "'" << c.ref << "'";
    }
  }
}

// Unusable settings do not show when the Channel is constructed; they come back as kRefused from
// refresh(), before any request is sent.
TEST_F(ChannelTest, RefusesSettingsItCannotUse) {
  struct Case {
    const char* name;
    std::vector<std::string> keys;
    const char* running;
  } cases[] = {{"no keys", {}, "1.0.0"}, {"not a key", {"hello"}, "1.0.0"}, {"running 1.0", {pub_a_}, "1.0"}};
  // A valid manifest is in place, so a refusal can come only from the settings.
  serve("1", "1.2.0");
  for (const Case& c : cases) {
    ChannelSettings s = settings();
    s.keys_pem = c.keys;
    Channel channel(s, c.running);
    Release entry;
    Error err = channel.refresh(&entry);
    EXPECT_EQ(err.kind(), ErrorKind::kRefused) << c.name << ": " << err.toString();
    EXPECT_TRUE(entry.version.empty()) << c.name;
  }
  EXPECT_TRUE(server_->requests().empty()) << "a channel it cannot verify is not fetched";
}

TEST_F(ChannelTest, AnExpiredManifestIsNoLongerInForce) {
  // On a clock of the test's: it expires eight seconds after the start.
  qmtest::FakeClock clock;
  Channel channel(settings(), "1.0.0");
  // Must come before the first refresh(), so that the expiry is judged by the fake clock from the
  // start.
  ChannelAccess::bind(&channel, &clock, nullptr);
  serve("1", "1.2.0", "2027-01-15T08:00:08Z");
  Release entry;
  ASSERT_TRUE(channel.refresh(&entry).ok());
  EXPECT_EQ(entry.version, "1.2.0");
  clock.advance(std::chrono::seconds(7));
  // A null output is allowed when only the answer matters. It is 08:00:07 on the fake clock, one
  // second before the expiry.
  EXPECT_TRUE(channel.current(nullptr)) << "in force until its expiry";
  clock.advance(std::chrono::seconds(1));
  // At 08:00:08, exactly the expiry, the manifest lapses without any fetch. The entry is cleared
  // and the serial goes back to 0, so a caller cannot go on using the old release.
  EXPECT_FALSE(channel.current(&entry));
  EXPECT_TRUE(entry.version.empty());
  EXPECT_EQ(channel.serial(), 0u);
  // The next fetch asks for the whole manifest again, and refuses it.
  Error err = channel.refresh(&entry);
  EXPECT_TRUE(err.is(Mismatch::kExpired)) << err.toString();
  const std::vector<std::string> log = server_->requests();
  ASSERT_EQ(log.size(), 2u);
  // Had the tag been sent, the unchanged file could have earned a 304, which carries no manifest
  // to judge. Two requests in the log also show that current() never asks the server.
  EXPECT_EQ(log[1].find("If-None-Match"), std::string::npos) << log[1];
}

}  // namespace
}  // namespace quillmarsh
