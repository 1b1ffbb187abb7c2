#include "updater/net/mirrors.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "updater/net/fetch.hpp"
#include "updater/net/url.hpp"
#include "updater/trust/sha256.hpp"

namespace quillmarsh {
namespace {

constexpr std::chrono::seconds kLongestHold{3600};

// What holds are kept by: the address's origin, or its text.
std::string hostKey(std::string_view address) {
  std::string origin;
  if (originOf(address, &origin).ok()) return origin;
  return std::string(address);
}

}  // namespace

std::vector<std::string> splitAddresses(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    const size_t end = std::min(list.find(';'), list.size());
    const std::string_view piece = trim(list.substr(0, end), " ");
    if (!piece.empty()) out.emplace_back(piece);
    list.remove_prefix(std::min(end + 1, list.size()));
  }
  return out;
}

std::vector<std::string> mirrorOrder(const std::string& first, const std::vector<std::string>& mirrors,
                                     std::string_view identity) {
  std::vector<std::pair<std::uint64_t, std::string>> ranked;
  bool by_rank = !identity.empty();
  for (const std::string& m : mirrors) {
    if (m == first ||
        std::any_of(ranked.begin(), ranked.end(), [&m](const auto& r) { return r.second == m; }))
      continue;
    std::uint64_t rank = 0;
    by_rank = by_rank && digestPrefix(std::string(identity) + "\n" + m, &rank);
    ranked.emplace_back(rank, m);
  }
  if (by_rank) {
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
  }
  std::vector<std::string> out{first};
  for (auto& r : ranked) out.push_back(std::move(r.second));
  return out;
}

bool movesOn(const Error& e) {
  switch (e.kind()) {
    case ErrorKind::kHttpClient:
    case ErrorKind::kVerification:
      return true;
    case ErrorKind::kHttpStatus:
      return e.code() == 404 || e.code() == 408 || e.code() == 429 || (e.code() >= 500 && e.code() <= 599);
    default:
      return false;
  }
}

void HostHolds::hold(std::string_view address, std::chrono::seconds d, Clock::SteadyTime now) {
  if (d.count() < 1) return;
  const Clock::SteadyTime until = now + std::min(d, kLongestHold);
  Clock::SteadyTime& held = until_[hostKey(address)];
  held = std::max(held, until);
}

Clock::SteadyTime HostHolds::freeAt(std::string_view address, Clock::SteadyTime now) const {
  const auto it = until_.find(hostKey(address));
  return it == until_.end() ? now : std::max(now, it->second);
}

Error eachAddress(const std::vector<std::string>& addresses, const Failover& failover,
                  const std::function<Error(const std::string& address, std::chrono::seconds* hold)>& one,
                  std::chrono::seconds* all_held) {
  if (all_held != nullptr) *all_held = std::chrono::seconds(-1);
  if (addresses.empty()) return Error::refused("no address to fetch from");
  const auto now = [&] { return failover.clock->steadyNow(); };
  const auto freeAt = [&](const std::string& a, Clock::SteadyTime at) {
    return failover.holds != nullptr ? failover.holds->freeAt(a, at) : at;
  };
  // The addresses to try: those free now, or, when none is, the one free
  // soonest.
  std::vector<const std::string*> order;
  const Clock::SteadyTime start = now();
  for (const std::string& a : addresses) {
    if (freeAt(a, start) <= start) order.push_back(&a);
  }
  if (order.empty()) {
    order.push_back(&*std::min_element(addresses.begin(), addresses.end(), [&](const auto& a, const auto& b) {
      return freeAt(a, start) < freeAt(b, start);
    }));
  }
  Error err;
  for (size_t i = 0; i < order.size(); ++i) {
    std::chrono::seconds hold{-1};
    err = one(*order[i], &hold);
    if (failover.holds != nullptr) failover.holds->hold(*order[i], hold, now());
    if (err.ok() || !movesOn(err)) break;
    if (i + 1 < order.size() && failover.moved) failover.moved(*order[i], *order[i + 1], err);
  }
  if (all_held != nullptr && failover.holds != nullptr && !err.ok()) {
    const Clock::SteadyTime end = now();
    Clock::SteadyTime soonest = Clock::SteadyTime::max();
    for (const std::string& a : addresses) soonest = std::min(soonest, freeAt(a, end));
    if (soonest > end) *all_held = std::chrono::ceil<std::chrono::seconds>(soonest - end);
  }
  return err;
}

}  // namespace quillmarsh
