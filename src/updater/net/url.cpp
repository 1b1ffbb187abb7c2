#include "updater/net/url.hpp"

#include <algorithm>
#include <memory>
#include <string>

#include "base/libs.hpp"
#include "base/text.hpp"

namespace quillmarsh {
namespace {

struct UrlFree {
  const CurlUrlApi* api;
  void operator()(CURLU* u) const { api->cleanup(u); }
};
struct TextFree {
  const CurlUrlApi* api;
  void operator()(char* p) const { api->free(p); }
};
using Url = std::unique_ptr<CURLU, UrlFree>;
using Text = std::unique_ptr<char, TextFree>;

// The part `what` of `u`, or null when it has none; *rc says why.
Text urlPart(const CurlUrlApi* api, CURLU* u, CURLUPart what, unsigned flags, CURLUcode* rc) {
  char* p = nullptr;
  *rc = api->get(u, what, &p, flags);
  return Text(*rc == CURLUE_OK ? p : nullptr, TextFree{api});
}

}  // namespace

Error resolveUrl(std::string_view base, std::string_view ref, std::string* out) {
  // An empty or fragment-only reference names the manifest itself.
  if (ref.empty() || ref.front() == '#')
    return Error::refused("not a build's address: '" + std::string(ref) + "'");
  // A reference with a scheme is absolute, and an http one has a host:
  // "http:/x" and "http:x" are not addresses, whatever a lenient parser
  // makes of them.
  const size_t colon = ref.find(':');
  const size_t first_delim = ref.find_first_of("/?#");
  if (colon != std::string_view::npos && colon > 0 &&
      (first_delim == std::string_view::npos || colon < first_delim)) {
    bool scheme = isAlpha(ref[0]);
    for (char c : ref.substr(0, colon)) {
      scheme = scheme && (isAlnum(c) || c == '+' || c == '-' || c == '.');
    }
    if (scheme && ref.substr(colon + 1, 2) != "//")
      return Error::refused("not an absolute address: '" + std::string(ref) + "'");
  }
  Error err;
  const CurlUrlApi* api = loadCurlUrl(&err);
  if (api == nullptr) return err;
  auto part = [&](CURLU* u, CURLUPart what, CURLUcode* rc) { return urlPart(api, u, what, 0, rc); };
  Url u(api->url(), UrlFree{api});
  if (!u) return Error::outOfMemory("curl_url");
  const std::string base_text(base);
  const std::string ref_text(ref);
  // Setting a relative address on a handle that holds one resolves it.
  for (const std::string* given : {&base_text, &ref_text}) {
    const CURLUcode rc = api->set(u.get(), CURLUPART_URL, given->c_str(), 0);
    if (rc != CURLUE_OK) return Error::url("parse address " + *given, rc);
  }
  CURLUcode rc = CURLUE_OK;
  const Text full = part(u.get(), CURLUPART_URL, &rc);
  if (!full) return Error::url("resolve " + ref_text, rc != CURLUE_OK ? rc : CURLUE_MALFORMED_INPUT);
  // What is handed on must stand on its own: parsed afresh, it is an
  // absolute http or https address with a host.
  Url check(api->url(), UrlFree{api});
  if (!check) return Error::outOfMemory("curl_url");
  const std::string resolved(full.get());
  if (api->set(check.get(), CURLUPART_URL, resolved.c_str(), 0) != CURLUE_OK)
    return Error::refused("not an absolute address: " + resolved);
  const Text scheme = part(check.get(), CURLUPART_SCHEME, &rc);
  const Text host = part(check.get(), CURLUPART_HOST, &rc);
  const std::string_view s = scheme ? std::string_view(scheme.get()) : std::string_view();
  if ((s != "http" && s != "https") || !host || host.get()[0] == '\0')
    return Error::refused("not an http or https address with a host: " + resolved);
  *out = resolved;
  return {};
}

bool isAbsoluteHttp(std::string_view url, bool https) {
  const size_t prefix = url.rfind("http://", 0) == 0 ? 7 : https && url.rfind("https://", 0) == 0 ? 8 : 0;
  if (prefix == 0 || url.size() == prefix || url[prefix] == '/') return false;
  return std::none_of(url.begin(), url.end(), [](char c) { return c <= ' ' || c == 0x7f; });
}

Error originOf(std::string_view url, std::string* out) {
  Error err;
  const CurlUrlApi* api = loadCurlUrl(&err);
  if (api == nullptr) return err;
  Url u(api->url(), UrlFree{api});
  if (!u) return Error::outOfMemory("curl_url");
  const std::string text(url);
  if (const CURLUcode rc = api->set(u.get(), CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK)
    return Error::url("parse address " + text, rc);
  CURLUcode rc = CURLUE_OK;
  const Text scheme = urlPart(api, u.get(), CURLUPART_SCHEME, 0, &rc);
  const Text host = urlPart(api, u.get(), CURLUPART_HOST, 0, &rc);
  const Text port = urlPart(api, u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT, &rc);
  const std::string s = scheme ? lowerAscii(scheme.get()) : std::string();
  if ((s != "http" && s != "https") || !host || host.get()[0] == '\0' || !port)
    return Error::refused("not an http or https address with a host: " + text);
  *out = s + "://" + lowerAscii(host.get()) + ":" + port.get();
  return {};
}

}  // namespace quillmarsh
