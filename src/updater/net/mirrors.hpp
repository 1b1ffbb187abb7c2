#pragma once

// Where a manifest, a build or a patch may be fetched from: its own address
// and its mirrors, in the order a copy tries them, when a fetch moves on to
// the next, and the hosts that asked to be left alone for a while. The
// signature and the digests make every mirror as safe as the origin: what
// comes from one is checked as what comes from the other.

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "quillmarsh/error.hpp"

namespace quillmarsh {

// The addresses of `list`, one or more separated by ';' (as a channel's
// url may be written), each trimmed of spaces; empty pieces dropped.
std::vector<std::string> splitAddresses(std::string_view list);

// `first`, then `mirrors` in the order the copy of `identity` tries them:
// each mirror ranked by the SHA-256 of the identity and its address, so
// that copies spread over the mirrors and each copy's order is the same at
// every attempt. With an empty identity, or where no digest can be had,
// `mirrors` as listed. Addresses repeated are tried once. Any thread.
std::vector<std::string> mirrorOrder(const std::string& first, const std::vector<std::string>& mirrors,
                                     std::string_view identity);

// Whether a fetch that failed with `e` moves on to the next address: it
// could not connect, stalled, broke off or broke a bound (kHttpClient),
// was answered 404, 408, 429 or 5xx (kHttpStatus), or what came failed
// its check (kVerification). Never for a stop, a local fault or another
// status.
bool movesOn(const Error& e);

// The hosts that asked, with a 429 or 503 and Retry-After, to be left
// alone, by origin (originOf), each until when it asked. One thread.
class HostHolds {
 public:
  // The host of `address` asked at `now` to be left alone for `d` (at
  // most an hour; nothing for d < 1 s). An address whose origin cannot be
  // had is held by its text.
  void hold(std::string_view address, std::chrono::seconds d, Clock::SteadyTime now);

  // When the host of `address` may be asked again: at or before `now`
  // when it is not held.
  Clock::SteadyTime freeAt(std::string_view address, Clock::SteadyTime now) const;

 private:
  std::map<std::string, Clock::SteadyTime, std::less<>> until_;
};

// How eachAddress tries addresses, borrowed for the call.
struct Failover {
  HostHolds* holds = nullptr;  // null: no host is ever held
  Clock* clock = nullptr;      // what holds are timed by; required with holds
  // Hears each move from one address to the next and why; empty: nobody.
  std::function<void(const std::string& from, const std::string& to, const Error& why)> moved;
};

// Calls `one` for each of `addresses` in turn until one succeeds or fails
// with an error that does not move on (movesOn), and returns that result;
// the last address's error when every one failed. `one` sets *hold to how
// long its host asked to be left alone (-1 s: it did not), which holds it.
// A host held is passed over while another address is free; when all are
// held, the one free soonest is tried. *all_held (null: not read) is set to
// how long, from the end, until the first of them is free again when every
// address ended held, else -1 s. Refuses an empty list (kRefused).
Error eachAddress(const std::vector<std::string>& addresses, const Failover& failover,
                  const std::function<Error(const std::string& address, std::chrono::seconds* hold)>& one,
                  std::chrono::seconds* all_held = nullptr);

}  // namespace quillmarsh
