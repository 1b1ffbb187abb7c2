#pragma once

// The one HTTP GET the updater makes, with every bound on what a server may
// send. downloadFile streams a build through it; fetchToMemory takes a small
// document (a manifest) whole.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "quillmarsh/updater.hpp"

namespace quillmarsh {

// Takes the decoded body as it arrives, on the thread that called fetch.
class BodyReceiver {
 public:
  virtual ~BodyReceiver() = default;
  // An error stops the transfer, and fetch returns that error.
  virtual Error receive(const char* data, size_t n) = 0;
};

// What the final response (after redirects) said.
struct FetchResponse {
  long status = 0;               // its status code; 0 when none arrived
  std::string etag;              // its ETag header as sent, quotes kept; empty when none
  std::string effective_url;     // the address it came from
  std::uint64_t body_bytes = 0;  // decoded body bytes handed to the receiver
};

// GETs `url` over HTTP/1.1: http and https only, redirects followed (at most
// ten, to http or https), gzip offered and decoded, proxies from the
// environment but never for the local machine, no overall time limit but the
// connect and average-rate limits of `limits`. No header is added but
// If-None-Match, and only when `if_none_match` is not empty.
//
// At most `body_cap` decoded bytes reach `receiver`; one more fails with
// Mismatch::kLong. Headers, and the body as it comes over the wire, are
// bounded by a little over 1.5 × `body_cap`, so that no coding or redirect
// chain makes the transfer unbounded (Mismatch::kHeaders, kWire).
//
// Fails with kHttpClient (the CURLcode) when the request fails, kNotFound
// when libcurl is not on the system, or with the receiver's error. The
// status code is recorded, never judged: *response is filled as far as the
// transfer got, on failure too. Blocks for the whole transfer; any thread
// may call it, one transfer per call.
Error fetch(std::string_view url, const TransferLimits& limits, std::uint64_t body_cap,
            std::string_view if_none_match, BodyReceiver* receiver, FetchResponse* response);

// fetch into memory: on success *body holds the whole decoded body, at most
// `cap` bytes, and *response the final response (a 304 has an empty body).
// On failure *body is cleared.
Error fetchToMemory(std::string_view url, const TransferLimits& limits, std::uint64_t cap,
                    std::string_view if_none_match, std::string* body, FetchResponse* response);

// Resolves `ref` (absolute, or relative as RFC 3986 says) against the
// absolute address `base` with libcurl's URL API into *out. Fails with
// kRefused when the result is not an http or https address, kHttpClient
// when libcurl cannot parse either, kNotFound when its URL API is missing.
// Any thread.
Error resolveUrl(std::string_view base, std::string_view ref, std::string* out);

// The no-proxy list handed to libcurl: the environment's no_proxy (or
// NO_PROXY) with the local machine added, or "*" when that is what it says.
std::string noProxyList(const char* env_no_proxy);

}  // namespace quillmarsh
