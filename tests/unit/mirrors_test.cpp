// The addresses a fetch may move through: how a channel's list is read,
// the order each copy keeps, when a failure moves on, and the hosts held
// back by Retry-After.
#include "updater/net/mirrors.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "support.hpp"

namespace quillmarsh {
namespace {

using Names = std::vector<std::string>;

TEST(MirrorsTest, AChannelsListIsSplitAtSemicolons) {
  struct Case {
    const char* list;
    Names want;
  } cases[] = {
      {"http://a/m.json", {"http://a/m.json"}},
      {"http://a/m.json;http://b/m.json", {"http://a/m.json", "http://b/m.json"}},
      {" http://a/m.json ; http://b/m.json;", {"http://a/m.json", "http://b/m.json"}},
      {";;", {}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(splitAddresses(c.list), c.want) << "'" << c.list << "'";
}

// The first address always leads; each copy puts the rest in an order of
// its own, the same every time, and the fleet spreads over them.
TEST(MirrorsTest, EachCopyKeepsItsOwnOrderAfterTheFirst) {
  const Names mirrors = {"http://m1/b", "http://m2/b", "http://m3/b"};
  EXPECT_EQ(mirrorOrder("http://o/b", mirrors, ""),
            (Names{"http://o/b", "http://m1/b", "http://m2/b", "http://m3/b"}))
      << "no identity: as listed";
  EXPECT_EQ(mirrorOrder("http://o/b", {"http://m1/b", "http://o/b", "http://m1/b"}, ""),
            (Names{"http://o/b", "http://m1/b"}))
      << "each address once";
  std::map<std::string, int> second;  // how many copies try each mirror right after the first
  for (int i = 0; i < 300; ++i) {
    const std::string identity = "machine-" + std::to_string(i) + "\n/opt/app/prog";
    const Names order = mirrorOrder("http://o/b", mirrors, identity);
    ASSERT_EQ(order.size(), 4u) << identity;
    EXPECT_EQ(order[0], "http://o/b") << identity;
    EXPECT_EQ(order, mirrorOrder("http://o/b", mirrors, identity)) << identity << ": the same order again";
    Names rest(order.begin() + 1, order.end());
    std::sort(rest.begin(), rest.end());
    EXPECT_EQ(rest, mirrors) << identity;
    ++second[order[1]];
  }
  for (const std::string& m : mirrors)
    EXPECT_GT(second[m], 60) << m << " comes second for a third of the fleet, about";
}

TEST(MirrorsTest, OnlyAFaultOfTheHostOrOfItsBytesMovesOn) {
  struct Case {
    Error e;
    bool moves;
  } cases[] = {
      {Error::httpClient("GET", 7, "could not connect"), true},
      {Error::httpClient("GET", 28, "stalled"), true},
      {Error::httpClient("GET", 56, "cut"), true},
      {Error::httpStatus("GET", 404, ""), true},
      {Error::httpStatus("GET", 408, ""), true},
      {Error::httpStatus("GET", 429, ""), true},
      {Error::httpStatus("GET", 500, ""), true},
      {Error::httpStatus("GET", 503, ""), true},
      {Error::httpStatus("GET", 599, ""), true},
      {Error::verification("body", Mismatch::kDigest), true},
      {Error::verification("manifest", Mismatch::kReplayed), true},
      {Error::httpStatus("GET", 401, ""), false},
      {Error::httpStatus("GET", 403, ""), false},
      {Error::httpStatus("GET", 410, ""), false},
      {Error::cancelled("GET"), false},
      {Error::posix("write", 28), false},
      {Error::refused("settings"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(movesOn(c.e), c.moves) << c.e.toString();
}

// A held host is passed over while another address is free; when every
// one is held, the one free soonest is asked, and the caller learns how
// long the wait for the first is.
TEST(MirrorsTest, AHeldHostIsPassedOverWhileAnotherIsFree) {
  qmtest::FakeClock clock;
  HostHolds holds;
  Failover failover;
  failover.holds = &holds;
  failover.clock = &clock;
  Names moves;
  failover.moved = [&moves](const std::string& from, const std::string& to, const Error&) {
    moves.push_back(from + " > " + to);
  };
  std::map<std::string, std::chrono::seconds> asks;  // what each host asks, by address
  Names asked;
  const auto one = [&](const std::string& address, std::chrono::seconds* hold) {
    asked.push_back(address);
    *hold = asks.count(address) != 0 ? asks[address] : std::chrono::seconds(-1);
    return Error::httpStatus("GET " + address, 503, "busy");
  };
  const Names addresses = {"http://a:80/x", "http://b/x"};
  std::chrono::seconds all_held{0};

  asks = {{"http://a:80/x", std::chrono::seconds(20)}};
  Error e = eachAddress(addresses, failover, one, &all_held);
  EXPECT_EQ(e.code(), 503);
  EXPECT_EQ(asked, (Names{"http://a:80/x", "http://b/x"}));
  EXPECT_EQ(moves, (Names{"http://a:80/x > http://b/x"}));
  EXPECT_EQ(all_held.count(), -1) << "b is free";

  asked.clear();
  clock.advance(std::chrono::seconds(19));
  (void)eachAddress({"http://A/y", "http://b/x"}, failover, one, &all_held);
  EXPECT_EQ(asked, (Names{"http://b/x"})) << "a's origin, by another path and case, is held for 20 s";

  asked.clear();
  asks = {{"http://b/x", std::chrono::seconds(99999)}};
  (void)eachAddress(addresses, failover, one, &all_held);
  EXPECT_EQ(asked, (Names{"http://b/x"}));
  EXPECT_EQ(all_held.count(), 1) << "a is free again in 1 s";

  asked.clear();
  clock.advance(std::chrono::seconds(1));
  asks = {{"http://a:80/x", std::chrono::seconds(7200)}};
  (void)eachAddress(addresses, failover, one, &all_held);
  EXPECT_EQ(asked, (Names{"http://a:80/x"})) << "b is held for an hour, at most";
  EXPECT_EQ(all_held.count(), 3599) << "b's hour, less the second gone by";

  asked.clear();
  (void)eachAddress(addresses, failover, one, &all_held);
  EXPECT_EQ(asked, (Names{"http://b/x"})) << "both held: the one free soonest is asked";
}

}  // namespace
}  // namespace quillmarsh
