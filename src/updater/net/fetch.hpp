#pragma once

// The one HTTP GET the updater makes, with every bound on what a server may
// send. downloadFile streams a build through it; fetchToMemory takes a small
// document (a manifest) whole.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "quillmarsh/error.hpp"
#include "quillmarsh/types.hpp"
#include "updater/net/transport.hpp"

namespace quillmarsh {

class RequestHeaders;

struct FetchResponse;

// Takes the decoded body as it arrives, on the thread that called fetch.
class BodyReceiver {
 public:
  virtual ~BodyReceiver() = default;
  // Hears the final response's status and headers (after redirects) once,
  // just before its first body byte. An error stops the transfer, and
  // fetch returns that error.
  virtual Error begin(const FetchResponse& response) {
    (void)response;
    return {};
  }
  // An error stops the transfer, and fetch returns that error.
  virtual Error receive(const char* data, size_t n) = 0;
};

// What one fetch may take from a server.
struct FetchBounds {
  // Decoded body bytes handed on; one more fails with Mismatch::kLong.
  std::uint64_t body_cap = 0;
  // Bytes of headers (redirects' included) and of the body as it comes
  // over the wire: past it, kHeaders or kWire.
  std::uint64_t wire_cap = 0;
  // The whole transfer, connection included; zero: no limit but those of
  // TransferLimits.
  std::chrono::seconds deadline{0};
  // When set (it may be null), the transfer is aborted once it reads true,
  // within about a second, as kCancelled. Borrowed for the call.
  const std::atomic<bool>* cancel = nullptr;
  // The most bytes a second it receives over the wire: libcurl's limit
  // (CURLOPT_MAX_RECV_SPEED_LARGE), and the average from the request's
  // first byte held to it by waits in slices of 100 ms, never a spin;
  // 0: no cap.
  std::uint64_t max_bytes_per_second = 0;

  // A body of up to `body_cap` bytes, with room on the wire for gzip's
  // framing, headers and redirects (a little over 1.5 × body_cap, at most
  // INT64_MAX), and no deadline: what a build's download may take.
  static FetchBounds forBody(std::uint64_t body_cap);
};

// True when `tag` is an entity-tag as RFC 9110 writes one: an optional
// "W/", then a quoted string of printable characters other than '"', at
// most kMaxEntityTag bytes in all. Only such a tag is ever sent back.
bool isEntityTag(std::string_view tag);
inline constexpr size_t kMaxEntityTag = 256;

// What the final response (after redirects) said.
struct FetchResponse {
  long status = 0;  // its status code; 0 when none arrived
  // Its ETag header when that is an entity-tag (isEntityTag), quotes kept;
  // empty when it sent none, or anything else.
  std::string etag;
  std::string effective_url;     // the address it came from
  std::uint64_t body_bytes = 0;  // decoded body bytes handed to the receiver
  // Its Last-Modified, when it is printable and short; empty otherwise.
  std::string last_modified;
  // Whether it came with a content coding (gzip) other than identity.
  bool coded = false;
  // Its Content-Range, "bytes FIRST-LAST/TOTAL": -1 each where it sent
  // none or anything else (TOTAL also where it says "*").
  std::int64_t range_first = -1;
  std::int64_t range_last = -1;
  std::int64_t range_total = -1;
  // Its Retry-After, in seconds from now (a date already past: 0); -1
  // where it sent none, or one that is neither a number nor an HTTP date.
  std::int64_t retry_after = -1;
};

// How long a host that answered `response` asks to be left alone: its
// Retry-After, at most an hour, for a 429 or a 503; -1 s otherwise.
std::chrono::seconds holdOf(const FetchResponse& response);

// An HTTP date in its preferred form (IMF-fixdate, "Sun, 06 Nov 1994
// 08:49:37 GMT") as seconds since the epoch into *out; false for any other
// text, a year before 1970, or a date that names no moment (a 31 Feb, a
// leap second: secondsSinceEpoch). Any thread.
bool parseHttpDate(std::string_view text, std::int64_t* out);

// What a fetch asks for beyond the GET of its address. Borrowed for the call.
struct FetchRequest {
  // Sent as If-None-Match, only when it is an entity-tag (isEntityTag).
  std::string_view if_none_match;
  // The program's headers, on each request to their own origin (null: none).
  const RequestHeaders* headers = nullptr;
  // Above 0: the body from this byte on (Range: bytes=N-), in the identity
  // coding only, with If-Range carrying `if_range` when it is a strong
  // entity-tag or a date (isRangeValidator); no Range is asked otherwise.
  std::uint64_t range_from = 0;
  std::string_view if_range;
};

// True when `v` may go out as If-Range: a strong entity-tag (isEntityTag,
// without "W/"), or an HTTP date (printable ASCII, at most 64 bytes, not
// beginning with a quote).
bool isRangeValidator(std::string_view v);

// GETs `url` over HTTP/1.1: http and https only, redirects followed (at most
// ten, to http or https, each a request of its own), gzip offered and
// decoded, proxies from the environment but never for the local machine, no
// overall time limit but the connect and average-rate limits of `limits` and
// the deadline of `bounds`. No header is added but those `request` asks
// for: If-None-Match, the program's headers on each request to their own
// origin (the first or a redirect's), and a range.
//
// At most `bounds.body_cap` decoded bytes reach `receiver`, and at most
// `bounds.wire_cap` bytes come over the wire, so that no coding or
// redirect chain makes the transfer unbounded.
//
// Fails with kHttpClient (the CURLcode; 28 past the deadline) when the
// request fails, kNotFound
// when libcurl is not on the system, or with the receiver's error. The
// status code is recorded, never judged: *response is filled as far as the
// transfer got, on failure too. Blocks for the whole transfer; any thread
// may call it, one transfer per call.
Error fetch(std::string_view url, const TransferLimits& limits, const FetchBounds& bounds,
            const FetchRequest& request, BodyReceiver* receiver, FetchResponse* response);

// fetch into memory: on success *body holds the whole decoded body, at most
// `bounds.body_cap` bytes, and *response the final response (a 304 has an
// empty body). On failure *body is cleared.
Error fetchToMemory(std::string_view url, const TransferLimits& limits, const FetchBounds& bounds,
                    std::string_view if_none_match, std::string* body, FetchResponse* response,
                    const RequestHeaders* headers = nullptr);

// fetchToMemory through `transport`, borrowed for the call.
Error fetchToMemory(Transport& transport, std::string_view url, const TransferLimits& limits,
                    const FetchBounds& bounds, std::string_view if_none_match, std::string* body,
                    FetchResponse* response, const RequestHeaders* headers = nullptr);

// What a fetch of `url` that ended in `bytes_error` failed with: the
// response's status (kHttpStatus, "answered N") when the bytes failed
// their check (kVerification, or a declared length past the cap) and the
// server had answered with another status than 2xx, since its body was
// never the document; otherwise `bytes_error` as it is.
Error failedWith(std::string_view url, const FetchResponse& response, Error bytes_error);

// A transport that passes every GET on to another, with a cap on its
// receive rate (FetchBounds::max_bytes_per_second) added: what the builds'
// and patches' downloads go through, while the manifest's GETs use the
// other directly. Borrows `inner`, which must outlive it; 0: no cap. One
// thread at a time, as `inner`.
class RateCappedTransport final : public Transport {
 public:
  RateCappedTransport(Transport& inner, std::uint64_t max_bytes_per_second)
      : inner_(inner), cap_(max_bytes_per_second) {}
  Error get(std::string_view url, const TransferLimits& limits, const FetchBounds& bounds,
            const FetchRequest& request, BodyReceiver* receiver, FetchResponse* response) override;

 private:
  Transport& inner_;
  std::uint64_t cap_;
};

// The no-proxy list handed to libcurl: the environment's no_proxy (or
// NO_PROXY) with the local machine added, or "*" when that is what it says.
std::string noProxyList(const char* env_no_proxy);

}  // namespace quillmarsh
