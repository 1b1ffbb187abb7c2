// CURLOPT_PROTOCOLS is deprecated, and still the only way to say the same
// to a libcurl older than 7.85 (macOS 12, Ubuntu 20.04, RHEL 8).
#define CURL_DISABLE_DEPRECATION 1

#include "updater/download.hpp"

#include <cstdlib>
#include <memory>

#include "updater/libs.hpp"
#include "updater/replace.hpp"
#include "updater/sha256.hpp"
#include "updater/sink.hpp"

#ifndef CURL_WRITEFUNC_ERROR  // libcurl before 7.87
#define CURL_WRITEFUNC_ERROR 0
#endif

namespace quillmarsh {
namespace {

// Bytes on the wire may exceed the decoded size by gzip's framing, headers
// and redirect bodies; anything past this bound is not a build.
std::uint64_t wireBound(std::uint64_t size) { return size + size / 2 + (1u << 20); }

// libcurl reads the socket in pieces of this size (its largest in 7.88);
// fewer, larger reads leave the receiving thread more time to copy.
constexpr long kBufferSize = 512L * 1024;
constexpr long kMaxRedirects = 10;

struct CurlCleanup {
  const CurlApi* api;
  void operator()(CURL* h) const { api->easy_cleanup(h); }
};
using CurlHandle = std::unique_ptr<CURL, CurlCleanup>;

// Everything the transfer callbacks see; lives on downloadFile's stack.
struct Transfer {
  BodySink* sink = nullptr;
  std::uint64_t size_limit = 0;
  std::uint64_t wire_limit = 0;
  std::uint64_t body = 0;
  std::uint64_t header_bytes = 0;
  Error failure;  // why a callback stopped the transfer
};

size_t onBody(char* data, size_t, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->body += n;
  if (t->body > t->size_limit) {
    t->failure = Error::Failed("body longer than the pinned size");
    return CURL_WRITEFUNC_ERROR;
  }
  if (Error e = t->sink->Add(data, n); !e.ok()) {
    t->failure = e;
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

size_t onHeader(char*, size_t, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->header_bytes += n;
  if (t->header_bytes > t->wire_limit) {
    t->failure = Error::Failed("headers longer than any build");
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

// libcurl reports in dlnow the body bytes it received, before decoding.
int onProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (dlnow > 0 && static_cast<std::uint64_t>(dlnow) + t->header_bytes > t->wire_limit) {
    t->failure = Error::Failed("more bytes on the wire than the pinned size allows");
    return 1;
  }
  return 0;
}

// The digest as computed (lowercase) against the pinned one, in either case.
bool sameHex(std::string_view lower, std::string_view pinned) {
  if (lower.size() != pinned.size()) return false;
  for (size_t i = 0; i < lower.size(); ++i) {
    const char c =
        pinned[i] >= 'A' && pinned[i] <= 'F' ? static_cast<char>(pinned[i] - 'A' + 'a') : pinned[i];
    if (c != lower[i]) return false;
  }
  return true;
}

const char* envOrNull(const char* lower, const char* upper) {
  const char* v = std::getenv(lower);
  return v != nullptr ? v : std::getenv(upper);
}

}  // namespace

std::string noProxyList(const char* env_no_proxy) {
  std::string list = env_no_proxy != nullptr ? env_no_proxy : "";
  if (list == "*") return list;
  if (!list.empty()) list += ",";
  return list + "localhost,127.0.0.0/8,::1";
}

Error downloadFile(std::string_view url, const std::string& filepath, const TargetBuild& target,
                   const TransferLimits& limits) {
  if (target.size == 0 || target.sha256_hex.size() != 64) {
    return Error::Failed("no digest and size pinned for the target build");
  }
  Error err;
  const CurlApi* curl = loadCurl(&err);
  if (curl == nullptr) return err;
  Sha256 hash;
  if (err = Sha256::Begin(&hash); !err.ok()) return err;

  // Acquired in this order and released in reverse on every way out: the
  // response handle, then the workers, then the staged file (removed unless
  // committed).
  StagedFile file;
  if (err = StagedFile::Create(filepath, &file); !err.ok()) return err;
  BodySink sink(&file, &hash);
  if (err = sink.Start(); !err.ok()) return err;
  CurlHandle h(curl->easy_init(), CurlCleanup{curl});
  if (!h) return Error::Library("curl_easy_init", 0, "out of memory");

  Transfer t;
  t.sink = &sink;
  t.size_limit = target.size;
  t.wire_limit = wireBound(target.size);

  const std::string url_text(url);
  const std::string user_agent = std::string("libcurl/") + curl->version_info(CURLVERSION_NOW)->version;
  const std::string no_proxy = noProxyList(envOrNull("no_proxy", "NO_PROXY"));
  CURL* c = h.get();
  auto set = [&](CURLoption opt, auto value) {
    if (!err.ok()) return;
    CURLcode rc = curl->easy_setopt(c, opt, value);
    if (rc != CURLE_OK) err = Error::Library("curl_easy_setopt", rc, curl->easy_strerror(rc));
  };
  // http and https only, for the request and for redirects alike.
  auto setProtocols = [&](CURLoption names, CURLoption bits) {
    if (!err.ok()) return;
    CURLcode rc = curl->easy_setopt(c, names, "http,https");
    if (rc == CURLE_UNKNOWN_OPTION)
      rc = curl->easy_setopt(c, bits, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
    if (rc != CURLE_OK) err = Error::Library("curl_easy_setopt", rc, curl->easy_strerror(rc));
  };
  set(CURLOPT_URL, url_text.c_str());
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  setProtocols(CURLOPT_PROTOCOLS_STR, CURLOPT_PROTOCOLS);
  setProtocols(CURLOPT_REDIR_PROTOCOLS_STR, CURLOPT_REDIR_PROTOCOLS);
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, kMaxRedirects);
  set(CURLOPT_ACCEPT_ENCODING, "gzip");
  set(CURLOPT_USERAGENT, user_agent.c_str());
  set(CURLOPT_NOPROXY, no_proxy.c_str());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_CONNECTTIMEOUT, limits.connect_seconds);
  set(CURLOPT_LOW_SPEED_LIMIT, limits.min_bytes_per_second);
  set(CURLOPT_LOW_SPEED_TIME, limits.stall_seconds);
  set(CURLOPT_BUFFERSIZE, kBufferSize);
  // Refuses a declared length past the bound before any body arrives; the
  // callbacks enforce the bound on what really arrives.
  set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(t.wire_limit));
  set(CURLOPT_WRITEFUNCTION, &onBody);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
  set(CURLOPT_HEADERFUNCTION, &onHeader);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
  set(CURLOPT_XFERINFOFUNCTION, &onProgress);
  set(CURLOPT_XFERINFODATA, static_cast<void*>(&t));
  set(CURLOPT_NOPROGRESS, 0L);
  if (!err.ok()) return err;

  CURLcode rc = curl->easy_perform(c);
  if (!t.failure.ok()) return t.failure;
  if (rc != CURLE_OK) return Error::Library("GET " + url_text, rc, curl->easy_strerror(rc));
  h.reset();  // the connection is of no further use

  if (err = sink.Finish(); !err.ok()) return err;
  if (t.body != target.size) return Error::Failed("body shorter than the pinned size");
  if (!sameHex(hash.FinishHex(), target.sha256_hex))
    return Error::Failed("body does not match the pinned digest");
  return file.Commit();
}

}  // namespace quillmarsh
