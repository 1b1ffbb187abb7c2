/*
 * Checks the update channel from its small parts up to whole refreshes: base64, versions, times,
 * public keys and signed envelopes first, then a channel fetching from a local HTTP server.
 * ManifestOpenTest makes two key pairs in a temporary folder; ChannelTest builds on it, signs
 * manifests with the first key and rewrites one served file between refreshes. The tests are
 * mostly tables of cases, each naming the wanted error kind and often its Mismatch code. A channel
 * keeps state from one refresh to the next, so where a table shares one channel the order of its
 * rows and their rising serials matter. The openssl command, python3 and the vector files have to
 * be there.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/platform.hpp"
#include "quillmarsh/updater.hpp"
#include "support.hpp"
#include "updater/channel/channel_core.hpp"
#include "updater/net/fetch.hpp"
#include "updater/net/url.hpp"
#include "updater/trust/base64.hpp"
#include "updater/trust/manifest.hpp"
#include "updater/trust/rollout.hpp"
#include "updater/trust/signature.hpp"
#include "updater/trust/tree_entry.hpp"

namespace quillmarsh {
namespace {

using qmtest::entryOf;
using qmtest::Keys;
using qmtest::payloadOf;

// A well-formed SHA-256 in hexadecimal that belongs to no particular bytes. The tests that use it
// read manifests and never download the build, so nothing has to hash to it.
const std::string kHex(64, 'a');

// In "Zg==" the g is 32, binary 100000: its top two bits complete the byte 0x66 and the four left
// over are zero. In "Zh==" the h is 33, so a one is left over, and accepting it would give the
// byte "f" two spellings.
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
    // Starts out non-empty so that a refusal which leaves the output as it was fails the
    // comparison below: decodeBase64 has to clear it.
    std::string out = "stale";
    EXPECT_EQ(decodeBase64(c.text, &out), c.ok) << "'" << c.text << "'";
    EXPECT_EQ(out, c.want) << "'" << c.text << "'";
  }
}

// tests/vectors/NAME, parsed.
nlohmann::json vectors(const std::string& name) {
  // Malformed JSON makes parse throw, which GoogleTest reports as a failure of the calling test.
  return nlohmann::json::parse(qmtest::readFile(std::string(QUILLMARSH_VECTORS) + "/" + name));
}

// The ascending list is used here too: each of its versions has to be valid before
// PrecedenceAsSemVerOrdersIt can say anything about their order.
TEST(SemVerTest, ValidVersionsOnly) {
  // Const, so operator[] cannot add a missing list: a name that the file lacks is undefined
  // behaviour in nlohmann::json, not an empty list.
  const nlohmann::json v = vectors("semver.json");
  for (const char* list : {"valid", "ascending", "invalid"}) {
    for (const auto& version : v[list]) {
      const std::string text = version.get<std::string>();
      EXPECT_EQ(isSemVer(text), std::string(list) != "invalid") << "'" << text << "' (" << list << ")";
    }
  }
}

TEST(SemVerTest, PrecedenceAsSemVerOrdersIt) {
  const nlohmann::json v = vectors("semver.json");
  // Each comes before the next.
  const std::vector<std::string> chain = v["ascending"].get<std::vector<std::string>>();
  // Compares every ordered pair, not just neighbours, so an order that is not transitive or not
  // antisymmetric shows as well. Only the sign of the result counts, and the pairs with i == j ask
  // for exactly 0.
  for (size_t i = 0; i < chain.size(); ++i) {
    for (size_t j = 0; j < chain.size(); ++j) {
      const int c = compareSemVer(chain[i], chain[j]);
      EXPECT_EQ(c < 0, i < j) << chain[i] << " vs " << chain[j];
      EXPECT_EQ(c == 0, i == j) << chain[i] << " vs " << chain[j];
    }
  }
  for (const auto& pair : v["equal"]) {
    const std::string a = pair[0].get<std::string>(), b = pair[1].get<std::string>();
    EXPECT_EQ(compareSemVer(a, b), 0) << a << " vs " << b << ": build metadata is ignored";
  }
}

// 2000 is divisible by 400 and has a 29 February; 2100 is divisible by 100 but not by 400 and has
// none. The last seconds and hours are bounded too: 24:00:00 and a leap second's 60 are both
// refused.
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
    // Not 0, since 0 is the right answer for the first row: a parser that reported success without
    // writing would otherwise pass it.
    std::int64_t got = -1;
    EXPECT_EQ(parseUtc(c.text, &got), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(got, c.seconds) << c.text;
    }
  }
}

// A serial is an integer from 0 to 2^53-1, which every JSON reader holds
// exactly; a larger one, however it is written, is refused by its name,
// and whatever is not a whole number is no serial.
TEST(ManifestTest, ASerialIsAtMost2To53Less1) {
  // The serial is pasted into the payload unquoted, so the JSON parser picks its type.
  // 18446744073709551615 still fits an unsigned 64-bit integer and is reported digit for digit;
  // one more does not fit, is read as a double, and so appears as 1.8446744073709552e+19 in the
  // refusal.
  struct Case {
    const char* serial;  // as JSON text
    const char* says;    // the refusal's text; empty: accepted
  } cases[] = {
      {"0", ""},
      {"9007199254740991", ""},
      {"9007199254740992", "manifest: serial 9007199254740992 is above 2^53-1"},
      {"18446744073709551615", "manifest: serial 18446744073709551615 is above 2^53-1"},
      {"18446744073709551616", "manifest: serial 1.8446744073709552e+19 is above 2^53-1"},
      {"9007199254740992.0", "manifest: serial 9.007199254740992e+15 is above 2^53-1"},
      {"1e300", "manifest: serial 1e+300 is above 2^53-1"},
      {"-1", "manifest: no serial"},
      {"7.5", "manifest: no serial"},
      {"\"7\"", "manifest: no serial"},
  };
  for (const Case& c : cases) {
    // Goes straight to readManifest, which takes a bare payload, so no key or signature plays a
    // part. The entry is valid and the expiry far after the given time, which leaves the serial as
    // the one thing that can be refused.
    const std::string payload =
        payloadOf("quillmarsh", c.serial, "2099-01-01T00:00:00Z",
                  R"({"quillmarsh-linux": )" + entryOf("1.2.0", "build", kHex, "42") + "}");
    Manifest m;
    const Error e = readManifest(payload, "quillmarsh", "quillmarsh-linux", 1800000000, &m);
    if (*c.says == '\0') {
      EXPECT_TRUE(e.ok()) << c.serial << ": " << e.toString();
      // Works as a text comparison because the accepted rows are written as plain decimal
      // integers.
      EXPECT_EQ(std::to_string(m.serial), c.serial);
      continue;
    }
    EXPECT_EQ(e.kind(), ErrorKind::kVerification) << c.serial << ": " << e.toString();
    EXPECT_EQ(e.code(), int(Mismatch::kMalformed)) << c.serial << ": " << e.toString();
    // The whole text is compared, so rewording the message in the library means changing this
    // table.
    EXPECT_EQ(e.what(), c.says) << c.serial;
  }
}

// A PEM public key around `der`.
std::string pemOf(const std::string& der) {
  // Encodes without breaking lines, so the base64 stands on one line however long the key is. An
  // empty `der` gives an empty line between the two markers.
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  for (size_t i = 0; i < der.size(); i += 3) {
    // Bytes past the end read as 0, which gives the zero bits that strict decoding wants under the
    // padding. The cast to unsigned char matters: where char is signed, a byte such as 0xff would
    // otherwise widen to all ones and overwrite its neighbours in n.
    const auto byte = [&](size_t k) { return k < der.size() ? static_cast<unsigned char>(der[k]) : 0u; };
    // Three bytes make 24 bits, cut into four groups of six. The single byte 0x66 gives n =
    // 0x660000, hence 25 ('Z') and 32 ('g'), and the two absent bytes become '=': "Zg==".
    const unsigned n = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    b64 += kAlphabet[n >> 18 & 63];
    b64 += kAlphabet[n >> 12 & 63];
    b64 += i + 1 < der.size() ? kAlphabet[n >> 6 & 63] : '=';
    b64 += i + 2 < der.size() ? kAlphabet[n & 63] : '=';
  }
  return "-----BEGIN PUBLIC KEY-----\n" + b64 + "\n-----END PUBLIC KEY-----\n";
}

std::string fromHex(const std::string& hex) {
  std::string out;
  // Takes two digits at a time, so "3059" gives the bytes 0x30 and 0x59. A last digit without a
  // partner is dropped silently, and a pair that does not begin with a number makes std::stoi
  // throw.
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Each case holds a key's DER in hexadecimal and whether it is a P-256 key this library must read.
// It is wrapped in PEM here because parsePublicKey takes PEM alone.
TEST(SignatureTest, ReadsTheVectorsKeysAsTheConfigureStepAndTheToolsDo) {
  const nlohmann::json v = vectors("p256_keys.json");
  for (const auto& c : v["cases"]) {
    const std::string name = c["name"].get<std::string>();
    PublicKey key;
    const Error err = parsePublicKey(pemOf(fromHex(c["der"].get<std::string>())), &key);
    EXPECT_EQ(err.ok(), c["p256"].get<bool>()) << name << ": " << err.toString();
    if (err.ok()) {
      // The uncompressed point: one leading byte and two coordinates of 32 bytes each, 1 + 32 + 32
      // = 65.
      EXPECT_EQ(publicPoint(key).size(), 65u) << name;
    } else {
      // A bad key is a fault of the settings, hence kRefused and not the kVerification that a bad
      // manifest gets.
      EXPECT_EQ(err.kind(), ErrorKind::kRefused) << name << ": " << err.toString();
    }
  }
}

TEST(SignatureTest, OnlyUncompressedP256KeysAreRead) {
  qmtest::TempDir t;
  Keys keys(t);
  // Besides returning the public PEM this leaves a.pem and a.pub.pem in the folder, which the
  // openssl call and the private-key case below read.
  const std::string pem = keys.make("a");
  PublicKey key;
  ASSERT_TRUE(parsePublicKey(pem, &key).ok());
  // 26 bytes of DER that name the algorithm and the curve, then the 65 bytes of the point.
  EXPECT_EQ(key.spki.size(), 91u);
  // keyid is the SHA-256 of the DER, as `openssl pkey -outform DER` gives it.
  std::string der;
  // An independent conversion of the same key: the keyid is compared with a hash of what openssl
  // writes, not with one of the parser's own bytes.
  ASSERT_EQ(
      qmtest::runCommand({"openssl", "pkey", "-pubin", "-in", t / "a.pub.pem", "-outform", "DER"}, "", &der),
      0);
  EXPECT_EQ(key.keyid, qmtest::sha256Hex(der));

  std::string p384;
  // A shell pipeline reports the status of its last command, so a failed genpkey shows here only
  // through the second openssl having no key to read.
  ASSERT_EQ(qmtest::runCommand({"sh", "-c",
                                "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 | "
                                "openssl pkey -pubout"},
                               "", &p384),
            0);
  // Each row breaks one layer: the curve, the PEM frame, the base64, the kind of key, the length.
  // In the truncated one the header line and its newline take 27 of the 60 characters, which
  // leaves 33 of the 124 base64 characters that 91 bytes need.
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

// Two key pairs, as PEM text and parsed. A fatal failure in SetUp keeps the test's body from
// running, so the tests may rely on all four members being filled.
class ManifestOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pub_a_ = keys_.make("a");
    pub_b_ = keys_.make("b");
    ASSERT_TRUE(parsePublicKey(pub_a_, &a_).ok());
    ASSERT_TRUE(parsePublicKey(pub_b_, &b_).ok());
  }

  // Has to stay declared before keys_, which is built from it: members are initialised in the
  // order of their declaration and destroyed in the reverse one.
  qmtest::TempDir t_;
  Keys keys_{t_};
  std::string pub_a_, pub_b_;
  PublicKey a_, b_;
};

// The outcomes that tests/vectors/manifests.json names, as the library
// reports them; kDigest stands for "accepted".
Mismatch outcomeOf(const std::string& outcome) {
  // Mismatch has no value for success, so kDigest is borrowed: none of the outcomes listed here
  // means a digest mismatch, and openEachVector tests for it to tell acceptance from refusal.
  static const std::pair<const char*, Mismatch> kNames[] = {
      {"accepted", Mismatch::kDigest},         {"signature", Mismatch::kSignature},
      {"payloadType", Mismatch::kPayloadType}, {"malformed", Mismatch::kMalformed},
      {"program", Mismatch::kProgram},         {"noBuild", Mismatch::kNoBuild},
      {"expired", Mismatch::kExpired},         {"threshold", Mismatch::kThreshold},
  };
  for (const auto& [name, m] : kNames)
    if (outcome == name) return m;
  // An unknown name fails the test instead of passing unseen. It is a non-fatal failure: the
  // caller goes on and treats the case as one to be accepted.
  ADD_FAILURE() << "an outcome the vectors may not name: " << outcome;
  return Mismatch::kDigest;
}

// Opens each case of the vector file `vectors` (under tests/vectors/) as a
// build that pins its "pinned" keys (default a and b) with its "threshold"
// (default 1) would, and checks the outcome it names.
void openEachVector(const qmtest::TempDir& t, Keys& keys, const std::string& vectors) {
  // The assertions in this function return from it alone, not from the test that called it; both
  // callers do nothing afterwards.
  const nlohmann::json file =
      nlohmann::json::parse(qmtest::readFile(std::string(QUILLMARSH_VECTORS) + "/" + vectors));
  // The fixture's keys where it made them already.
  const auto key = [&](const std::string& name) {
    // Reusing the file matters: the envelopes are signed from this same folder, so the pinned key
    // and the signing key of one name have to be one pair.
    const std::string pub = t / (name + ".pub.pem");
    return ::access(pub.c_str(), F_OK) == 0 ? qmtest::readFile(pub) : keys.make(name);
  };
  std::vector<PublicKey> pinned;
  // The order of the names is the order of the pinned list. A name without a key file gets a new
  // pair on the spot, so a vector file can pin more than a and b.
  for (const auto& name : file.value("pinned", nlohmann::json::array({"a", "b"}))) {
    PublicKey parsed;
    ASSERT_TRUE(parsePublicKey(key(name.get<std::string>()), &parsed).ok()) << vectors;
    pinned.push_back(parsed);
  }
  const size_t threshold = file.value("threshold", 1u);
  // Must come before the script runs, which is handed the key folder and signs with what it finds
  // there.
  key("c");  // signs, pinned by no build
  const std::string build = "the build's bytes";
  qmtest::writeFile(t / "build", build);
  // Named after the vector file, so that two files' cases would not overwrite each other in one
  // folder.
  const std::string out_dir = t / ("cases-" + vectors);
  std::string out;
  // The script signs every case anew with the fresh keys, so the vector files need to hold no
  // signatures. Its output is kept to be shown should it fail.
  ASSERT_EQ(qmtest::runCommand({"python3", QUILLMARSH_MAKE_CHANNEL, "cases", "--keys", t.path(), "--vectors",
                                std::string(QUILLMARSH_VECTORS) + "/" + vectors, "--url", "build", "--build",
                                t / "build", "--build-name", "quillmarsh-linux", "--out", out_dir},
                               "", &out),
            0)
      << out;
  const nlohmann::json index = nlohmann::json::parse(qmtest::readFile(out_dir + "/index.json"));
  // Without this, a case that the script left out would never be opened and nobody would notice.
  ASSERT_EQ(index.size(), file["cases"].size()) << vectors;
  // A fixed moment, so which manifests have expired does not depend on the machine's clock.
  const std::int64_t now = 1800000000;  // 2027-01-15T08:00:00Z
  for (const auto& c : index) {
    const std::string name = vectors + ": " + c["name"].get<std::string>();
    const Mismatch want = outcomeOf(c["outcome"].get<std::string>());
    Manifest m;
    const std::string envelope = qmtest::readFile(out_dir + "/" + c["file"].get<std::string>());
    Error err = openManifest(envelope, pinned, threshold, "quillmarsh", "quillmarsh-linux", now, &m);
    if (want == Mismatch::kDigest) {
      EXPECT_TRUE(err.ok()) << name << ": " << err.toString();
      EXPECT_EQ(m.serial, 7u) << name;
      EXPECT_EQ(m.expires, 4070908800) << name;  // 2099-01-01T00:00:00Z
      EXPECT_EQ(m.build.version, "1.2.0") << name;
      // Still relative, exactly as given to the script with --url: openManifest is not told where
      // the manifest came from. Resolving it is the channel's work.
      EXPECT_EQ(m.build.url, "build") << name;
      EXPECT_EQ(m.build.sha256, qmtest::sha256Hex(build)) << name;
      EXPECT_EQ(m.build.size, build.size()) << name;
    } else {
      EXPECT_EQ(err.kind(), ErrorKind::kVerification) << name << ": " << err.toString();
      // The exact code is checked because a case refused for another reason than the one it names
      // would hide that its own check is not working.
      EXPECT_EQ(err.code(), static_cast<int>(want)) << name << ": " << err.toString();
    }
  }
}

// The cases the real program meets too (tests/process/channel_refusals.py).
TEST_F(ManifestOpenTest, AcceptsOnlyWhatAPinnedKeySignedForThisBuild) {
  openEachVector(t_, keys_, "manifests.json");
}

// Three pinned keys, two of which must sign: each key counts once.
TEST_F(ManifestOpenTest, CountsEachPinnedKeyOnceTowardTheThreshold) {
  openEachVector(t_, keys_, "threshold.json");
}

TEST(ManifestTest, AThresholdOutsideTheKeysIsRefused) {
  qmtest::TempDir t;
  Keys keys(t);
  PublicKey a;
  ASSERT_TRUE(parsePublicKey(keys.make("a"), &a).ok());
  // Properly signed, though "{}" is no manifest. The last check of this test accepts it, which
  // shows that verifyEnvelope judges signatures and leaves the payload's meaning to readManifest.
  const std::string envelope = Keys::sign("{}", {keys.priv("a")});
  struct Case {
    const char* name;
    std::vector<PublicKey> pinned;
    size_t threshold;
  } cases[] = {{"0 of 1", {a}, 0}, {"2 of 1", {a}, 2}, {"2 of one key pinned twice", {a, a}, 2}};
  // The third row is the subtle one: two entries of the same key are one key, so a threshold of 2
  // can never be met. That is refused as a setting, not reported as too few signatures.
  for (const Case& c : cases) {
    std::string payload;
    const Error err = verifyEnvelope(envelope, c.pinned, c.threshold, &payload);
    EXPECT_EQ(err.kind(), ErrorKind::kRefused) << c.name << ": " << err.toString();
  }
  // The same doubled list with a threshold it can meet passes, so the duplicate by itself is no
  // reason to refuse.
  std::string payload;
  const Error err = verifyEnvelope(envelope, {a, a}, 1, &payload);
  EXPECT_TRUE(err.ok()) << "1 of one key pinned twice: " << err.toString();
}

TEST(ManifestTest, PreAuthEncodingIsDsseV1) {
  // These bytes are what gets signed, so each space counts. The lengths, 29 for the type and 11
  // for the body, fix where one ends and the other begins; with both empty, the two spaces around
  // the empty type still stand.
  EXPECT_EQ(preAuthEncoding("http://example.com/HelloWorld", "hello world"),
            "DSSEv1 29 http://example.com/HelloWorld 11 hello world");
  EXPECT_EQ(preAuthEncoding("", ""), "DSSEv1 0  0 ");
}

// A channel against a real server: the manifest file is swapped between
// refreshes, as a publisher or an attacker would.
class ChannelTest : public ManifestOpenTest {
 protected:
  void SetUp() override {
    // A failed assertion in there returns only from the base's SetUp and this one goes on, but the
    // test's body is still skipped.
    ManifestOpenTest::SetUp();
    qmtest::writeFile(t_ / "payload", "unused");
    ::mkdir((t_ / "www").c_str(), 0755);
    ::mkdir((t_ / "www/channel").c_str(), 0755);
    // The last argument is the folder that the server offers under /files/:
    // www/channel/stable.json is fetched as /files/channel/stable.json. No manifest exists yet, so
    // a test that serves none gets a 404.
    server_.emplace(t_ / "payload", "127.0.0.1", t_ / "www");
    ASSERT_TRUE(server_->started());
  }

  void serve(const std::string& serial, const std::string& version,
             const std::string& expires = "2099-01-01T00:00:00Z",
             const std::string& url = "../1.2.0/quillmarsh-linux", int rollout_percent = -1) {
    // A percent of -1 leaves the entry without any "rollout", which is different from 0: that one
    // is written out and halts the build.
    serveRollout(serial, version,
                 rollout_percent >= 0 ? R"({"percent": )" + std::to_string(rollout_percent) + "}" : "",
                 expires, url);
  }

  // An entry whose "rollout" is the JSON text `rollout` (none when empty).
  void serveRollout(const std::string& serial, const std::string& version, const std::string& rollout,
                    const std::string& expires = "2099-01-01T00:00:00Z",
                    const std::string& url = "../1.2.0/quillmarsh-linux") {
    // Turns {...} into {..., "rollout": {"percent": 5}} by editing text. This holds only while the
    // text from entryOf ends with its closing brace and nothing after it.
    std::string entry = entryOf(version, url, kHex, "42");
    if (!rollout.empty()) {
      entry.pop_back();  // its closing brace
      entry += R"(, "rollout": )" + rollout + "}";
    }
    const std::string builds = R"({"quillmarsh-linux": )" + entry + "}";
    // Overwrites the one file that the channel asks for, so the next refresh meets the new
    // manifest. The signature is by key a, the only one that settings() pins.
    qmtest::writeFile(t_ / "www/channel/stable.json",
                      Keys::sign(payloadOf("quillmarsh", serial, expires, builds), {keys_.priv("a")}));
  }

  // 1.2.0's entry with one patch from a build of 64 'A's, its url `url`,
  // of 9 bytes, `more` inserted into it, signed under `serial`.
  void servePatch(int serial, const std::string& url, const std::string& more = "") {
    // The patch list goes in just before the entry's last character, its closing brace. `more`
    // lands at the end of the patch object and so has to begin with a comma.
    std::string entry = entryOf("1.2.0", "../1.2.0/quillmarsh-linux", kHex, "42");
    entry.insert(entry.size() - 1, std::string(R"(, "patches": [{"from": ")") + std::string(64, 'A') +
                                       R"(", "url": ")" + url + R"(", "sha256": ")" + kHex +
                                       R"(", "size": 9)" + more + "}]");
    qmtest::writeFile(t_ / "www/channel/stable.json",
                      Keys::sign(payloadOf("quillmarsh", std::to_string(serial), "2099-01-01T00:00:00Z",
                                           R"({"quillmarsh-linux": )" + entry + "}"),
                                 {keys_.priv("a")}));
  }

  ChannelSettings settings() const {
    ChannelSettings s;
    s.url = server_->url("/files/channel/stable.json");
    s.keys_pem = {pub_a_};
    s.program = "quillmarsh";
    s.build_name = "quillmarsh-linux";
    return s;
  }

  // Belongs to the derived fixture and is therefore destroyed before t_, so the server is gone
  // before the folder it serves from.
  std::optional<qmtest::FixtureServer> server_;
};

TEST_F(ChannelTest, KeepsTheAcceptedManifestAgainstReplaysRollbacksAndExpiry) {
  Channel channel(settings(), "1.0.0");
  Release entry;
  // Before the first refresh nothing is in force, and asking is no error.
  EXPECT_FALSE(channel.current(&entry));

  serve("5", "1.2.0");
  Error err = channel.refresh(&entry);
  ASSERT_TRUE(err.ok()) << err.toString();
  EXPECT_EQ(entry.version, "1.2.0");
  EXPECT_EQ(channel.serial(), 5u);
  // The base is /files/channel/stable.json, so "../1.2.0/quillmarsh-linux" leaves channel/ and
  // gives /files/1.2.0/quillmarsh-linux.
  EXPECT_EQ(entry.url, server_->url("/files/1.2.0/quillmarsh-linux"))
      << "resolved against the manifest's address";
  EXPECT_EQ(entry.sha256, kHex);
  EXPECT_EQ(entry.size, 42u);

  // The rows build on each other. A refusal leaves serial 5 in force; an equal serial is accepted,
  // so serials may stand still but not fall. The version is held against the running 1.0.0, not
  // against the manifest in force: 0.9.0 is a rollback, while the last row goes from 1.3.0 to
  // 1.0.0 and is accepted.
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
    // An empty serial leaves the served file alone, so the server can answer that nothing has
    // changed.
    if (!s.serial.empty()) serve(s.serial, s.version, s.expires);
    err = channel.refresh(&entry);
    EXPECT_EQ(err.kind(), s.kind) << s.name << ": " << err.toString();
    EXPECT_EQ(err.code(), s.code) << s.name << ": " << err.toString();
    EXPECT_EQ(channel.serial(), s.in_force) << s.name;
  }
  // Only the fetch after an accepted manifest asks conditionally, with the
  // tag of the one in force.
  const std::vector<std::string> log = server_->requests();
  // One request for the first refresh and one for each of the seven steps. The count stays below
  // twelve, so the periodic unconditional fetch does not disturb the check that follows.
  ASSERT_EQ(log.size(), 8u);
  EXPECT_EQ(log[0].find("If-None-Match"), std::string::npos) << log[0];
  for (size_t i = 1; i < log.size(); ++i)
    EXPECT_NE(log[i].find("If-None-Match"), std::string::npos) << log[i];
}

// A program that asks the channel itself is told of a build only when its
// own copy (this test's file, on this machine) is inside the build's
// rollout, as the update cycle would place it.
TEST_F(ChannelTest, ACopyOutsideTheRolloutIsNotToldOfTheBuild) {
  const std::string own = quillmarsh::platform::ownProgramFile();
  if (own.empty()) GTEST_SKIP() << "this build cannot name the file it runs (a portable build)";
  // Computed for this machine and file, so the rows are placed around whatever bucket comes out. A
  // copy is inside when its bucket is below the percent: bucket 37 is let in by 38 and kept out by
  // 37.
  const int bucket = quillmarsh::rolloutBucket(quillmarsh::installIdentity(own), "1.2.0");
  ASSERT_GE(bucket, 0);
  struct Case {
    const char* what;
    int percent;
    bool told;
  } cases[] = {
      {"rolled out to all", 100, true}, {"just inside", bucket + 1, true},
      {"just outside", bucket, false},  {"halted", 0, false},
      {"out to all again", 100, true},
  };
  // One channel for all rows, with a serial that rises each time so that no manifest is refused as
  // a replay. The last row then shows that a halt does not stick once a later manifest lifts it.
  Channel channel(settings(), "1.0.0");
  int serial = 1;
  for (const Case& c : cases) {
    serve(std::to_string(serial++), "1.2.0", "2099-01-01T00:00:00Z", "../1.2.0/quillmarsh-linux", c.percent);
    Release entry;
    const Error err = channel.refresh(&entry);
    // Being outside the rollout is not an error: the manifest is accepted, the entry just comes
    // back empty.
    EXPECT_TRUE(err.ok()) << c.what << ": " << err.toString();
    EXPECT_EQ(entry.version, c.told ? "1.2.0" : "") << c.what << " (bucket " << bucket << ")";
    EXPECT_EQ(channel.current(nullptr), c.told) << c.what;
    EXPECT_EQ(channel.rolloutPercent(), c.percent) << c.what;
  }
}

// A manifest the server does not have is reported as the server's answer,
// not as a refusal of bytes that were never a manifest.
TEST_F(ChannelTest, AMissingManifestIsReportedAsItsStatus) {
  Channel channel(settings(), "1.0.0");
  Release entry;
  Error err = channel.refresh(&entry);
  EXPECT_EQ(err.kind(), ErrorKind::kHttpStatus) << err.toString();
  EXPECT_EQ(err.code(), 404) << err.toString();
  // The message has to carry the address, since the status alone would not tell a user which file
  // is missing.
  EXPECT_NE(err.toString().find(settings().url), std::string::npos) << err.toString();
  EXPECT_FALSE(channel.current(nullptr));
  // The same channel then picks up a manifest that appears later: an earlier failure does not
  // spoil it.
  serve("1", "1.2.0");
  err = channel.refresh(&entry);
  EXPECT_TRUE(err.ok()) << err.toString();
  EXPECT_EQ(entry.version, "1.2.0");
}

// A patch's address is relative to the manifest, as its build's is; one
// that does not resolve refuses the manifest as the build's would.
TEST_F(ChannelTest, APatchsAddressResolvesAsTheBuildsDoes) {
  // The addresses are compared but not fetched, so port 1 needs no server behind it.
  struct Case {
    const char* name;
    const char* url;
    std::string want;  // resolved; empty: refused
  } cases[] = {
      {"relative", "../1.2.0/quillmarsh-linux.from-1.0.0.zst",
       server_->url("/files/1.2.0/quillmarsh-linux.from-1.0.0.zst")},
      {"absolute", "http://127.0.0.1:1/p.zst", "http://127.0.0.1:1/p.zst"},
      {"a scheme without an authority", "http:p.zst", ""},
  };
  int serial = 0;
  for (const Case& c : cases) {
    servePatch(++serial, c.url);
    // A fresh channel for each row, so a refused manifest and an accepted one cannot affect one
    // another.
    Channel channel(settings(), "1.0.0");
    Release got;
    const Error err = channel.refresh(&got);
    if (c.want.empty()) {
      // kRefused, whereas a malformed field of an entry elsewhere gives kVerification with
      // kNoBuild: here the text is a string but cannot be made into an address.
      EXPECT_EQ(err.kind(), ErrorKind::kRefused) << c.name << ": " << err.toString();
      continue;
    }
    ASSERT_TRUE(err.ok()) << c.name << ": " << err.toString();
    ASSERT_EQ(got.patches.size(), 1u) << c.name;
    EXPECT_EQ(got.patches[0].url, c.want) << c.name;
    EXPECT_EQ(got.patches[0].from, std::string(64, 'A')) << c.name;
    EXPECT_EQ(got.patches[0].sha256, kHex) << c.name;
    EXPECT_EQ(got.patches[0].size, 9u) << c.name;
  }
}

// A folder build's entry: a folder copy takes it, its blobs' prefix, their
// mirrors and each file's patches resolved against the manifest's address
// as a build's are; a one-file copy refuses it.
TEST_F(ChannelTest, AFolderCopyTakesAFolderEntryWithItsAddressesResolved) {
  const std::string tree = R"({"exe": "bin/app", "blobs": "../blobs/", "mirrors": ["http://127.0.0.1:1/m/"],
      "files": [{"path": "bin/app", "size": 9, "sha256": ")" +
                           kHex + R"(", "exec": true,
                 "patches": [{"from": ")" +
                           std::string(64, 'A') + R"(", "url": "../blobs/p.zst",
                              "sha256": ")" +
                           kHex + R"(", "size": 4}]}]})";
  // The entry has a version and a tree but no url, sha256 or size of its own: for a folder those
  // belong to the files in it.
  const std::string builds = R"({"quillmarsh-linux": {"version": "1.2.0", "tree": )" + tree + "}}";
  qmtest::writeFile(
      t_ / "www/channel/stable.json",
      Keys::sign(payloadOf("quillmarsh", "1", "2099-01-01T00:00:00Z", builds), {keys_.priv("a")}));
  ChannelCore folder(settings(), "1.0.0", {}, &systemClock(), nullptr);
  // Called before the refresh: folder entries have to be asked for. The plain Channel at the end
  // of this test reads the very same manifest without asking and finds no build for itself.
  folder.takeFolders();
  Release got;
  const Error err = folder.refresh(&got);
  ASSERT_TRUE(err.ok()) << err.toString();
  ASSERT_NE(got.tree, nullptr);
  // "../blobs/" keeps its final slash when resolved, as a prefix to which blob names are added
  // needs it.
  EXPECT_EQ(got.tree->blobs, server_->url("/files/blobs/"));
  EXPECT_EQ(got.tree->mirrors, std::vector<std::string>{"http://127.0.0.1:1/m/"});
  ASSERT_EQ(got.tree->files.size(), 1u);
  ASSERT_EQ(got.tree->files[0].patches.size(), 1u);
  EXPECT_EQ(got.tree->files[0].patches[0].url, server_->url("/files/blobs/p.zst"));
  Channel one_file(settings(), "1.0.0");
  const Error refused = one_file.refresh(&got);
  EXPECT_TRUE(refused.is(Mismatch::kNoBuild)) << refused.toString();
}

// A patch's format: zstd unless it names bsdiff; a format this build does
// not know leaves that patch out and the entry whole; one that is no name
// makes the entry invalid.
TEST_F(ChannelTest, APatchsFormatIsReadAndAnUnknownOneIsLeftOut) {
  struct Case {
    const char* name;
    std::string field;  // inserted into the patch
    int patches;        // listed; -1: the entry refused
    PatchFormat want = PatchFormat::kZstd;
  } cases[] = {
      {"no format", "", 1},
      {"zstd", R"(, "format": "zstd")", 1},
      {"bsdiff", R"(, "format": "bsdiff")", 1, PatchFormat::kBsdiff},
      {"a format of a later publisher's", R"(, "format": "xdelta3")", 0},
      {"a format that is no name", R"(, "format": 7)", -1},
  };
  int serial = 0;
  for (const Case& c : cases) {
    // Every row names the file p.bsdiff, also those that expect zstd: the format comes from the
    // field and not from the ending of the address.
    servePatch(++serial, "p.bsdiff", c.field);
    Channel channel(settings(), "1.0.0");
    Release got;
    const Error err = channel.refresh(&got);
    if (c.patches < 0) {
      EXPECT_TRUE(err.is(Mismatch::kNoBuild)) << c.name << ": " << err.toString();
      continue;
    }
    ASSERT_TRUE(err.ok()) << c.name << ": " << err.toString();
    // For the unknown format this asks for zero patches from an entry that was accepted, so an
    // older client can still take the full build.
    ASSERT_EQ(got.patches.size(), size_t(c.patches)) << c.name;
    if (c.patches == 1) {
      EXPECT_EQ(got.patches[0].format, c.want) << c.name;
    }
  }
}

// An entry's mirrors, and its patches', resolve as its url does, against
// the address the manifest came from (here the channel's second, the
// first refusing connections); mirrors that are not a list of addresses
// refuse the entry.
TEST_F(ChannelTest, MirrorsResolveAgainstTheAddressTheManifestCameFrom) {
  // A mirror such as //mirror.example/b names a host but no scheme and takes http from the
  // manifest's address. An empty list is the same as having no mirrors, while a single bad element
  // refuses the whole entry.
  struct Case {
    const char* name;
    const char* mirrors;  // the entry's "mirrors", as JSON
    std::vector<std::string> want;
    bool refused;
  } cases[] = {
      {"relative and absolute",
       R"(["../b", "//mirror.example/b", "https://cdn.example/b"])",
       {server_->url("/files/b"), "http://mirror.example/b", "https://cdn.example/b"},
       false},
      {"none", "[]", {}, false},
      {"not a list", R"("../b")", {}, true},
      {"not a string", R"([1])", {}, true},
      {"an empty address", R"([""])", {}, true},
  };
  ChannelSettings s = settings();
  // Two addresses in one setting, separated by a semicolon. The first has no listener, so the
  // refresh succeeds only by moving on to the second, and the resolved addresses below show which
  // of the two became the base.
  s.url = "http://127.0.0.1:" + std::to_string(qmtest::closedPort()) + "/stable.json;" + s.url;
  int serial = 0;
  for (const Case& c : cases) {
    std::string entry = entryOf("1.2.0", "../1.2.0/quillmarsh-linux", kHex, "42");
    entry.insert(entry.size() - 1, std::string(R"(, "mirrors": )") + c.mirrors +
                                       R"(, "patches": [{"from": ")" + std::string(64, 'A') +
                                       R"(", "url": "p.zst", "sha256": ")" + kHex +
                                       R"(", "size": 9, "mirrors": ["../p.zst"]}])");
    qmtest::writeFile(t_ / "www/channel/stable.json",
                      Keys::sign(payloadOf("quillmarsh", std::to_string(++serial), "2099-01-01T00:00:00Z",
                                           R"({"quillmarsh-linux": )" + entry + "}"),
                                 {keys_.priv("a")}));
    Channel channel(s, "1.0.0");
    Release got;
    const Error err = channel.refresh(&got);
    if (c.refused) {
      EXPECT_TRUE(err.is(Mismatch::kNoBuild)) << c.name << ": " << err.toString();
      continue;
    }
    ASSERT_TRUE(err.ok()) << c.name << ": " << err.toString();
    EXPECT_EQ(got.url, server_->url("/files/1.2.0/quillmarsh-linux")) << c.name;
    EXPECT_EQ(got.mirrors, c.want) << c.name;
    ASSERT_EQ(got.patches.size(), 1u) << c.name;
    EXPECT_EQ(got.patches[0].url, server_->url("/files/channel/p.zst")) << c.name;
    EXPECT_EQ(got.patches[0].mirrors, std::vector<std::string>{server_->url("/files/p.zst")}) << c.name;
  }
}

TEST_F(ChannelTest, OneFetchInTwelveIsUnconditional) {
  // A 304 stands only on the tag; an older signed manifest sent once under
  // the real tag would be kept by 304s until it expires, but for this.
  Channel channel(settings(), "1.0.0");
  serve("5", "1.2.0");
  Release entry;
  // 26 fetches reach the third unconditional one: numbers 0, 12 and 24 ask for the whole manifest,
  // the others send the tag. Serial 5 stays in force either way, since the same serial may be
  // accepted again.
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

TEST(ResolveUrlTest, GivesOnlyAbsoluteHttpAddressesWithAHost) {
  const std::string base = "http://updates.example/channel/stable.json";
  // An empty reference and a bare fragment would both resolve to the manifest itself, which is no
  // build, so they are refused. "http:/x" and "http:x" have a scheme but no host. A scheme in
  // capitals comes out in lower case.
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
      // On failure resolveUrl leaves the output untouched, unlike decodeBase64, which clears it. A
      // caller must look at the error and not at the string.
      EXPECT_EQ(out, "stale") << "'" << c.ref << "'";
    }
  }
}

TEST_F(ChannelTest, RefusesSettingsItCannotUse) {
  struct Case {
    const char* name;
    std::vector<std::string> keys;
    const char* running;
    std::function<void(ChannelSettings&)> change;  // null: none
  } cases[] = {
      {"no keys", {}, "1.0.0", nullptr},
      {"not a key", {"hello"}, "1.0.0", nullptr},
      {"running 1.0", {pub_a_}, "1.0", nullptr},
      // Settings no manifest could pass: refused by the channel's part of
      // the settings' check, before any fetch.
      {"a threshold over the keys", {pub_a_}, "1.0.0", [](ChannelSettings& s) { s.threshold = 2; }},
      {"no program", {pub_a_}, "1.0.0", [](ChannelSettings& s) { s.program.clear(); }},
      {"no build name", {pub_a_}, "1.0.0", [](ChannelSettings& s) { s.build_name.clear(); }},
      {"an address that is not http",
       {pub_a_},
       "1.0.0",
       [](ChannelSettings& s) { s.url = "ftp://127.0.0.1:1/c.json"; }},
  };
  // A good manifest is waiting, so a refusal can come only from the settings.
  serve("1", "1.2.0");
  for (const Case& c : cases) {
    ChannelSettings s = settings();
    s.keys_pem = c.keys;
    // A row with nullptr holds an empty std::function, and calling that would throw.
    if (c.change) c.change(s);
    Channel channel(s, c.running);
    Release entry;
    // The constructor has no way to return an error, so bad settings come to light at the first
    // refresh.
    Error err = channel.refresh(&entry);
    EXPECT_EQ(err.kind(), ErrorKind::kRefused) << c.name << ": " << err.toString();
    EXPECT_TRUE(entry.version.empty()) << c.name;
  }
  EXPECT_TRUE(server_->requests().empty()) << "a channel it cannot verify is not fetched";
}

// A schedule's percent is the last step's whose time has come by the
// copy's clock; a halt, a manifest of percent 0, ends it for every copy.
TEST_F(ChannelTest, ARolloutScheduleIsInForceByTheCopysClock) {
  // The test's clock starts at 2027-01-15T08:00:00Z.
  const std::string steps = R"("steps": [[0, 5], [24, 25], [72, 100]]})";
  // A fixed identity instead of this machine's own, so the bucket is the same wherever the test
  // runs.
  const std::string identity = identityOf("a-machine", "", "/opt/app/quillmarsh");
  const int bucket = rolloutBucket(identity, "1.2.0");
  ASSERT_GE(bucket, 0);
  // With a start at 08:00 the day before, the clock stands 24 hours in, so [24, 25] has just come:
  // 25 percent. 47 hours later it is hour 71 and still 25; at 48 it is hour 72 and [72, 100]
  // applies. A step counts from its exact hour on. The rows that add `steps` open the object and
  // `steps` closes it.
  struct Case {
    const char* what;
    std::string rollout;
    std::chrono::hours later;  // on the clock, from its start
    int percent;
  } cases[] = {
      {"a start in the past, every step come: 100", R"({"start": "2027-01-01T00:00:00Z", )" + steps,
       std::chrono::hours(0), 100},
      {"a start in the future: no copy", R"({"start": "2027-02-01T00:00:00Z", )" + steps,
       std::chrono::hours(0), 0},
      {"the first step at its very time", R"({"start": "2027-01-15T08:00:00Z", )" + steps,
       std::chrono::hours(0), 5},
      {"the second step in force", R"({"start": "2027-01-14T08:00:00Z", )" + steps, std::chrono::hours(0),
       25},
      {"the second step still, an hour before the third", R"({"start": "2027-01-14T08:00:00Z", )" + steps,
       std::chrono::hours(47), 25},
      {"the third step come", R"({"start": "2027-01-14T08:00:00Z", )" + steps, std::chrono::hours(48), 100},
      {"before a first step that waits 12 hours",
       R"({"start": "2027-01-15T02:00:00Z", "steps": [[12, 10], [24, 50]]})", std::chrono::hours(0), 0},
      {"a fixed percent, whatever the clock", R"({"percent": 30})", std::chrono::hours(1000), 30},
  };
  int serial = 1;
  for (const Case& c : cases) {
    // A new clock for each row, because advance moves it for good.
    qmtest::FakeClock clock;
    ChannelCore channel(settings(), "1.0.0", {}, &clock, nullptr);
    channel.judgeRolloutFor(identity);
    serveRollout(std::to_string(serial++), "1.2.0", c.rollout);
    const Error err = channel.refresh(nullptr);
    ASSERT_TRUE(err.ok()) << c.what << ": " << err.toString();
    // Moved after the refresh and without another one: the percent is worked out when it is asked
    // for, from the schedule already held, so a rollout widens between fetches.
    clock.advance(c.later);
    EXPECT_EQ(channel.rolloutPercent(), c.percent) << c.what;
    EXPECT_EQ(channel.current(nullptr), bucket < c.percent)
        << c.what << " (the copy's bucket " << bucket << ")";
  }

  // A halt replaces a schedule that let every copy in: none starts on the
  // build, whatever the clock says later.
  qmtest::FakeClock clock;
  ChannelCore channel(settings(), "1.0.0", {}, &clock, nullptr);
  channel.judgeRolloutFor(identity);
  serveRollout(std::to_string(serial++), "1.2.0", R"({"start": "2027-01-01T00:00:00Z", )" + steps);
  ASSERT_TRUE(channel.refresh(nullptr).ok());
  // Fatal, because the halt below proves something only if every copy was let in before.
  ASSERT_EQ(channel.rolloutPercent(), 100);
  serveRollout(std::to_string(serial++), "1.2.0", R"({"percent": 0})");
  ASSERT_TRUE(channel.refresh(nullptr).ok());
  // A year on, the manifest is still valid, as it expires in 2099. The build is withheld because
  // of the halt, then, and not because of its expiry.
  clock.advance(std::chrono::hours(24 * 365));
  EXPECT_EQ(channel.rolloutPercent(), 0) << "halted over a schedule";
  EXPECT_FALSE(channel.current(nullptr)) << "halted over a schedule";
}

TEST_F(ChannelTest, ARolloutThatIsNeitherAPercentNorARisingScheduleRefusesTheEntry) {
  const std::string start = R"("start": "2027-01-01T00:00:00Z")";
  std::string many;
  // One step more than kMaxRolloutSteps: [0, 0], [1, 1] and so on, with the percent held at 100
  // after hour 100. The hours rise and the percents do not fall, so the number of steps is the
  // only reason to refuse.
  for (int i = 0; i <= static_cast<int>(kMaxRolloutSteps); ++i)
    many += (i ? ", [" : "[") + std::to_string(i) + ", " + std::to_string(i < 100 ? i : 100) + "]";
  // Ten years are taken as 3650 days, 87600 hours, which makes 87601 the first hour beyond. Each
  // row breaks a single rule, so one missing check shows as one failing row.
  const struct {
    const char* what;
    std::string rollout;
  } cases[] = {
      {"a percent over 100", R"({"percent": 101})"},
      {"a negative percent", R"({"percent": -1})"},
      {"a percent and steps", R"({"percent": 5, )" + start + R"(, "steps": [[0, 5]]})"},
      {"no start", R"({"steps": [[0, 5]]})"},
      {"a start that is no UTC time", R"({"start": "2027-01-01 00:00", "steps": [[0, 5]]})"},
      {"no steps", "{" + start + "}"},
      {"an empty schedule", "{" + start + R"(, "steps": []})"},
      {"hours that fall", "{" + start + R"(, "steps": [[24, 5], [0, 25]]})"},
      {"the same hour twice", "{" + start + R"(, "steps": [[0, 5], [0, 25]]})"},
      {"percents that fall", "{" + start + R"(, "steps": [[0, 25], [24, 5]]})"},
      {"a percent over 100 in a step", "{" + start + R"(, "steps": [[0, 5], [24, 101]]})"},
      {"a fraction of an hour", "{" + start + R"(, "steps": [[0.5, 5]]})"},
      {"a step of three numbers", "{" + start + R"(, "steps": [[0, 5, 9]]})"},
      {"an hour past ten years", "{" + start + R"(, "steps": [[87601, 5]]})"},
      {"more steps than are read", "{" + start + R"(, "steps": [)" + many + "]}"},
      {"a rollout that is no object", "25"},
  };
  int serial = 1;
  for (const auto& c : cases) {
    Channel channel(settings(), "1.0.0");
    serveRollout(std::to_string(serial++), "1.2.0", c.rollout);
    const Error err = channel.refresh(nullptr);
    // A rollout that cannot be read takes the whole entry with it. Leaving it out instead would
    // offer the build to every copy, the widest reading of an unclear limit.
    EXPECT_TRUE(err.is(Mismatch::kNoBuild)) << c.what << ": " << err.toString();
    EXPECT_FALSE(channel.current(nullptr)) << c.what;
  }
}

TEST_F(ChannelTest, AnExpiredManifestIsNoLongerInForce) {
  // On a clock of the test's: it expires eight seconds after the start.
  qmtest::FakeClock clock;
  ChannelCore channel(settings(), "1.0.0", {}, &clock, nullptr);
  serve("1", "1.2.0", "2027-01-15T08:00:08Z");
  Release entry;
  ASSERT_TRUE(channel.refresh(&entry).ok());
  EXPECT_EQ(entry.version, "1.2.0");
  // The expiry is the first second at which the manifest no longer counts: after 7 seconds it is
  // in force, after exactly 8 it is not.
  clock.advance(std::chrono::seconds(7));
  EXPECT_TRUE(channel.current(nullptr)) << "in force until its expiry";
  clock.advance(std::chrono::seconds(1));
  EXPECT_FALSE(channel.current(&entry));
  // current empties the release it was given when it has nothing to offer, so the 1.2.0 from the
  // refresh does not linger. A serial of 0 likewise stands for no manifest in force.
  EXPECT_TRUE(entry.version.empty());
  EXPECT_EQ(channel.serial(), 0u);
  // The next fetch asks for the whole manifest again, and refuses it.
  Error err = channel.refresh(&entry);
  EXPECT_TRUE(err.is(Mismatch::kExpired)) << err.toString();
  const std::vector<std::string> log = server_->requests();
  ASSERT_EQ(log.size(), 2u);
  // The tag is given up together with the manifest. Sent again, it could bring back a 304 that
  // confirms something the channel no longer holds.
  EXPECT_EQ(log[1].find("If-None-Match"), std::string::npos) << log[1];
}

}  // namespace
}  // namespace quillmarsh
