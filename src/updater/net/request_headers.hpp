#pragma once

// Headers that a program sends to its own update server (a bearer token
// for a private bucket, say), and to no other: a request to any other
// origin, a redirect's target or a build hosted elsewhere, goes without
// them, so that a secret never reaches a host it was not meant for.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillmarsh/error.hpp"

namespace quillmarsh {

// Empty when `name: value` is a header field as HTTP writes one: the name a
// token (letters, digits and !#$%&'*+-.^_`|~), the value visible
// characters, spaces and tabs, no CR, LF or other control character, and
// no space or tab at either end. Names that say how the message is framed
// or that the updater sets itself (Host, Content-Length,
// Transfer-Encoding, Connection, TE, Upgrade, Accept-Encoding,
// If-None-Match, Range, If-Range) are refused too. Otherwise kRefused,
// naming the header. Any thread.
Error checkHeader(std::string_view name, std::string_view value);

// A set of headers bound to one origin. Copyable; const methods from any
// thread.
class RequestHeaders {
 public:
  RequestHeaders() = default;  // none, for every address

  // Binds `headers` to the origin of `origin_url`. They are taken as
  // checked (checkHeader, which checkSettings runs on each before any
  // cycle), and are not checked again. Fails with originOf's error when
  // there are headers; *out is left as it was.
  static Error make(std::string_view origin_url,
                    const std::vector<std::pair<std::string, std::string>>& headers, RequestHeaders* out);

  // The header lines, in libcurl's form, for a request to `url`: all of
  // them when its origin is the bound one, none when it is another, or
  // when it cannot be parsed.
  std::vector<std::string> linesFor(std::string_view url) const;

  bool empty() const { return lines_.empty(); }

 private:
  std::string origin_;
  std::vector<std::string> lines_;
};

}  // namespace quillmarsh
