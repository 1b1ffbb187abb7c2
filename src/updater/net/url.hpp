#pragma once

// Addresses, as libcurl's URL API (loaded) parses them: a build's address
// resolved against its manifest's, and the origin a request goes to.

#include <string>
#include <string_view>

#include "quillmarsh/error.hpp"

namespace quillmarsh {

// Resolves `ref` (absolute, or relative as RFC 3986 says) against the
// absolute address `base` with libcurl's URL API into *out: an absolute
// http or https address with a host. Fails with kRefused for an empty or
// fragment-only `ref`, one whose scheme has no "//" authority, or a result
// that is not such an address; kUrl (the CURLUcode) when libcurl cannot
// parse either; kNotFound when its URL API is missing. Any thread.
Error resolveUrl(std::string_view base, std::string_view ref, std::string* out);

// The origin of the absolute http or https address `url`: its scheme and
// host in lower case and its port, the scheme's default where it names
// none ("http://example.com:80"). Fails with kRefused for anything else,
// kUrl when libcurl cannot parse it, kNotFound when libcurl's URL API is
// missing. Any thread.
Error originOf(std::string_view url, std::string* out);

// True when `url` is an absolute http:// (or, where `https` is true,
// https://) address with a host, holding nothing a request line could not
// carry (no space, no control character): what a setting's address must
// be, judged from its text alone, before libcurl ever parses it. Any
// thread.
bool isAbsoluteHttp(std::string_view url, bool https);

}  // namespace quillmarsh
