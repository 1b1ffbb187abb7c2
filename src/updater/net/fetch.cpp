// CURLOPT_PROTOCOLS is deprecated, and still the only way to say the same
// to a libcurl older than 7.85 (macOS 12, Ubuntu 20.04, RHEL 8).
#define CURL_DISABLE_DEPRECATION 1

#include "updater/net/fetch.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "base/libs.hpp"
#include "base/text.hpp"
#include "updater/net/request_headers.hpp"
#include "updater/net/transport.hpp"

#ifndef CURL_WRITEFUNC_ERROR  // libcurl before 7.87
#define CURL_WRITEFUNC_ERROR 0
#endif

namespace quillmarsh {
namespace {

// Bytes on the wire may exceed the decoded size by gzip's framing, headers
// and redirect bodies; anything past this bound is not what was asked for.
// It saturates at what libcurl's signed sizes can say.
std::uint64_t wireBound(std::uint64_t size) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::uint64_t kSlack = std::uint64_t{1} << 20;
  if (size >= (kMax - kSlack) / 3 * 2) return kMax;
  return size + size / 2 + kSlack;
}

// libcurl reads the socket in pieces of this size (its largest in 7.88);
// fewer, larger reads leave the receiving thread more time to copy.
constexpr long kBufferSize = 512L * 1024;
// The longest one wait for the receive rate's cap blocks the transfer.
constexpr std::chrono::milliseconds kPaceSlice{100};
constexpr long kMaxRedirects = 10;

struct CurlCleanup {
  const CurlApi* api;
  void operator()(CURL* h) const { api->easy_cleanup(h); }
};
using CurlHandle = std::unique_ptr<CURL, CurlCleanup>;

struct MultiCleanup {
  const CurlApi* api;
  void operator()(CURLM* m) const { api->multi_cleanup(m); }
};
using MultiHandle = std::unique_ptr<CURLM, MultiCleanup>;

// How long a transfer waits on its sockets before it looks at its cancel
// flag again: a stop ends a transfer within about this, whatever the
// server does.
constexpr int kWaitMillis = 100;

// Runs the transfer on `easy` to its end: the easy interface's perform,
// through `multi` (whose pool keeps the connection afterwards, where the
// host allows) with waits that are short, so that `cancel` is heard even
// while nothing arrives. The transfer's CURLcode.
CURLcode perform(const CurlApi* curl, const MultiHandle& multi, CURL* easy, const std::atomic<bool>* cancel,
                 Error* err) {
  if (curl->multi_add_handle(multi.get(), easy) != CURLM_OK) {
    *err = Error::outOfMemory("curl_multi_add_handle");
    return CURLE_OUT_OF_MEMORY;
  }
  CURLcode result = CURLE_OK;
  bool done = false;
  while (!done) {
    int running = 0;
    const CURLMcode mc = curl->multi_perform(multi.get(), &running);
    if (mc != CURLM_OK) {
      *err = Error::httpClient("curl_multi_perform", CURLE_FAILED_INIT, "the transfer could not run");
      result = CURLE_FAILED_INIT;
      break;
    }
    int left = 0;
    while (CURLMsg* msg = curl->multi_info_read(multi.get(), &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
        result = msg->data.result;
        done = true;
      }
    }
    if (done || running == 0) break;
    // The progress callback hears the flag while libcurl is working; this
    // hears it in the states where libcurl calls no callback at all.
    if (cancel != nullptr && cancel->load(std::memory_order_acquire)) {
      *err = Error::cancelled("transfer");
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    if (curl->multi_wait(multi.get(), nullptr, 0, kWaitMillis, nullptr) != CURLM_OK) {
      *err = Error::httpClient("curl_multi_wait", CURLE_FAILED_INIT, "the transfer could not wait");
      result = CURLE_FAILED_INIT;
      break;
    }
  }
  (void)curl->multi_remove_handle(multi.get(), easy);
  return result;
}

struct SlistFree {
  const CurlApi* api;
  void operator()(curl_slist* l) const { api->slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

// Everything the transfer callbacks see; lives on fetch's stack.
struct Exchange {
  BodyReceiver* receiver = nullptr;
  FetchResponse* response = nullptr;
  std::uint64_t body_cap = 0;
  std::uint64_t wire_cap = 0;
  std::uint64_t header_bytes = 0;
  // Body bytes on the wire of the redirects before this request.
  std::uint64_t earlier_bytes = 0;
  const std::atomic<bool>* cancel = nullptr;
  // The receive rate's cap (0: none), and when this request's bytes began
  // to be counted against it.
  std::uint64_t max_bytes_per_second = 0;
  std::chrono::steady_clock::time_point paced_from{};
  std::uint64_t paced_bytes = 0;  // this request's body bytes counted against it
  // The response now arriving: its status, and whether it names a
  // Location, so that a redirect's body is counted and dropped.
  long status = 0;
  bool location = false;
  bool begun = false;  // the receiver has heard the final response's headers
  Error failure;       // why a callback stopped the transfer
};

// A response that libcurl would follow: a 3xx other than 304 with a
// Location.
bool redirects(long status, bool location) {
  return location && status >= 300 && status <= 399 && status != 304;
}

// libcurl keeps to the receive cap over its last few seconds, and lets an
// opening burst through (a loopback or a fast link fills its reads as fast
// as they come): the request's average since its first byte is held to the
// cap here, each body byte waited for until it is due, in slices of
// kPaceSlice so that a stop is heard, never spun on. False once stopped.
bool paced(Exchange* t, size_t n) {
  if (t->max_bytes_per_second == 0) return true;
  t->paced_bytes += n;
  const auto due =
      t->paced_from +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(
          static_cast<double>(t->paced_bytes) / static_cast<double>(t->max_bytes_per_second)));
  for (auto now = std::chrono::steady_clock::now(); now < due; now = std::chrono::steady_clock::now()) {
    if (t->cancel != nullptr && t->cancel->load(std::memory_order_acquire)) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(due - now, kPaceSlice));
  }
  return true;
}

size_t onBody(char* data, size_t, size_t n, void* user) {
  auto* t = static_cast<Exchange*>(user);
  // A redirect's body is not the document; onProgress counts its bytes.
  if (redirects(t->status, t->location)) return n;
  if (!t->begun) {
    t->begun = true;
    if (Error e = t->receiver->begin(*t->response); !e.ok()) {
      t->failure = e;
      return CURL_WRITEFUNC_ERROR;
    }
  }
  t->response->body_bytes += n;
  if (t->response->body_bytes > t->body_cap) {
    t->failure = Error::verification("body longer than the pinned size", Mismatch::kLong);
    return CURL_WRITEFUNC_ERROR;
  }
  if (Error e = t->receiver->receive(data, n); !e.ok()) {
    t->failure = e;
    return CURL_WRITEFUNC_ERROR;
  }
  if (!paced(t, n)) {
    t->failure = Error::cancelled("transfer");
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

// "bytes FIRST-LAST/TOTAL" (TOTAL may be "*") into the response; anything
// else leaves its fields at -1.
void parseContentRange(std::string_view v, FetchResponse* r) {
  if (!startsWithNoCase(v, "bytes ")) return;
  v.remove_prefix(6);
  const size_t dash = v.find('-');
  const size_t slash = v.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return;
  std::int64_t first = -1;
  std::int64_t last = -1;
  std::int64_t total = -1;
  if (!parseDecimal(v.substr(0, dash), &first) ||
      !parseDecimal(v.substr(dash + 1, slash - dash - 1), &last) || last < first)
    return;
  const std::string_view t = v.substr(slash + 1);
  if (t != "*" && !parseDecimal(t, &total)) return;
  r->range_first = first;
  r->range_last = last;
  r->range_total = total;
}

// Called once per header line of every response, redirects included.
size_t onHeader(char* data, size_t, size_t n, void* user) {
  auto* t = static_cast<Exchange*>(user);
  t->header_bytes += n;
  if (t->header_bytes > t->wire_cap) {
    t->failure = Error::verification("headers longer than the cap", Mismatch::kHeaders);
    return CURL_WRITEFUNC_ERROR;
  }
  const std::string_view line(data, n);
  // A status line begins the headers of another response: what an earlier
  // one said is not the final response's.
  if (startsWithNoCase(line, "http/")) {
    FetchResponse& r = *t->response;
    r.etag.clear();
    r.last_modified.clear();
    r.coded = false;
    r.range_first = r.range_last = r.range_total = -1;
    r.retry_after = -1;
    t->location = false;
    t->status = 0;
    // "HTTP/1.1 302 Found": the code after the first space.
    const size_t space = line.find(' ');
    for (size_t i = space == std::string_view::npos ? line.size() : space + 1;
         i < line.size() && isDigit(line[i]) && t->status < 1000; ++i)
      t->status = t->status * 10 + (line[i] - '0');
    r.status = t->status;
  } else if (startsWithNoCase(line, "last-modified:")) {
    const std::string_view date = trim(line.substr(14));
    t->response->last_modified = isRangeValidator(date) ? std::string(date) : std::string();
  } else if (startsWithNoCase(line, "content-encoding:")) {
    const std::string_view coding = trim(line.substr(17));
    t->response->coded = !coding.empty() && !startsWithNoCase(coding, "identity");
  } else if (startsWithNoCase(line, "retry-after:")) {
    const std::string_view v = trim(line.substr(12));
    std::int64_t n = -1;
    if (parseDecimal(v, &n)) {
      t->response->retry_after = n;
    } else if (parseHttpDate(v, &n)) {
      const std::int64_t now =
          std::chrono::duration_cast<std::chrono::seconds>(systemClock().utcNow().time_since_epoch()).count();
      t->response->retry_after = std::max<std::int64_t>(0, n - now);
    }
  } else if (startsWithNoCase(line, "content-range:")) {
    parseContentRange(trim(line.substr(14)), t->response);
  } else if (startsWithNoCase(line, "location:")) {
    t->location = !trim(line.substr(9)).empty();
  } else if (startsWithNoCase(line, "etag:")) {
    // Kept only as a tag that can go back out in a header line unchanged.
    const std::string_view tag = trim(line.substr(5));
    t->response->etag = isEntityTag(tag) ? std::string(tag) : std::string();
  }
  return n;
}

// libcurl reports in dlnow the body bytes it received, before decoding.
// Called at least about once a second, and at each piece received.
int onProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto* t = static_cast<Exchange*>(user);
  if (t->cancel != nullptr && t->cancel->load(std::memory_order_acquire)) {
    t->failure = Error::cancelled("transfer");
    return 1;
  }
  if (dlnow > 0 && static_cast<std::uint64_t>(dlnow) + t->earlier_bytes + t->header_bytes > t->wire_cap) {
    t->failure = Error::verification("more bytes on the wire than the cap allows", Mismatch::kWire);
    return 1;
  }
  return 0;
}

const char* envOrNull(const char* lower, const char* upper) {
  const char* v = std::getenv(lower);
  return v != nullptr ? v : std::getenv(upper);
}

// Appends what it receives to a string.
class MemoryReceiver : public BodyReceiver {
 public:
  explicit MemoryReceiver(std::string* out) : out_(out) {}
  Error receive(const char* data, size_t n) override {
    // An exception must not unwind through libcurl.
    try {
      out_->append(data, n);
    } catch (const std::bad_alloc&) {
      return Error::outOfMemory("hold the response body");
    }
    return {};
  }

 private:
  std::string* out_;
};

}  // namespace

FetchBounds FetchBounds::forBody(std::uint64_t body_cap) {
  FetchBounds b;
  b.body_cap = body_cap;
  b.wire_cap = wireBound(body_cap);
  return b;
}

bool isEntityTag(std::string_view tag) {
  if (tag.size() > kMaxEntityTag) return false;
  if (tag.substr(0, 2) == "W/") tag.remove_prefix(2);
  if (tag.size() < 2 || tag.front() != '"' || tag.back() != '"') return false;
  for (char c : tag.substr(1, tag.size() - 2)) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x21 || u > 0x7e || u == '"') return false;
  }
  return true;
}

std::chrono::seconds holdOf(const FetchResponse& response) {
  constexpr std::int64_t kHour = 3600;
  if ((response.status != 429 && response.status != 503) || response.retry_after < 0)
    return std::chrono::seconds(-1);
  return std::chrono::seconds(std::min(response.retry_after, kHour));
}

bool parseHttpDate(std::string_view text, std::int64_t* out) {
  // "Sun, 06 Nov 1994 08:49:37 GMT": 29 bytes, every field in its place.
  static constexpr std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  if (text.size() != 29 || text.substr(3, 2) != ", " || text.substr(25) != " GMT" || text[7] != ' ' ||
      text[11] != ' ' || text[16] != ' ' || text[19] != ':' || text[22] != ':')
    return false;
  std::int64_t day = 0, year = 0, hour = 0, minute = 0, second = 0;
  const size_t month = kMonths.find(text.substr(8, 3));
  if (month == std::string_view::npos || month % 3 != 0 || !parseDecimal(text.substr(5, 2), &day) ||
      !parseDecimal(text.substr(12, 4), &year) || !parseDecimal(text.substr(17, 2), &hour) ||
      !parseDecimal(text.substr(20, 2), &minute) || !parseDecimal(text.substr(23, 2), &second))
    return false;
  // A wait is asked for until a moment to come: none before the epoch.
  if (year < 1970) return false;
  const CivilTime t{year,
                    static_cast<unsigned>(month / 3 + 1),
                    static_cast<unsigned>(day),
                    static_cast<unsigned>(hour),
                    static_cast<unsigned>(minute),
                    static_cast<unsigned>(second)};
  return secondsSinceEpoch(t, out);
}

bool isRangeValidator(std::string_view v) {
  if (v.substr(0, 2) == "W/") return false;
  if (!v.empty() && v.front() == '"') return isEntityTag(v);
  if (v.empty() || v.size() > 64) return false;
  return std::all_of(v.begin(), v.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

std::string noProxyList(const char* env_no_proxy) {
  std::string list = env_no_proxy != nullptr ? env_no_proxy : "";
  if (list == "*") return list;
  if (!list.empty()) list += ",";
  return list + "localhost,127.0.0.0/8,::1";
}

// The multi handle of an HttpTransport, made at its first GET: its
// connection pool and name cache outlive each easy handle.
struct HttpTransport::Pool {
  MultiHandle multi;
};

HttpTransport::HttpTransport() = default;
HttpTransport::~HttpTransport() = default;

Error fetch(std::string_view url, const TransferLimits& limits, const FetchBounds& bounds,
            const FetchRequest& request, BodyReceiver* receiver, FetchResponse* response) {
  HttpTransport once;
  return once.get(url, limits, bounds, request, receiver, response);
}

Error HttpTransport::get(std::string_view url, const TransferLimits& limits, const FetchBounds& bounds,
                         const FetchRequest& request, BodyReceiver* receiver, FetchResponse* response) {
  *response = FetchResponse{};
  Error err;
  const CurlApi* curl = loadCurl(&err);
  if (curl == nullptr) return err;
  if (!pool_) {
    MultiHandle multi(curl->multi_init(), MultiCleanup{curl});
    if (!multi) return Error::outOfMemory("curl_multi_init");
    pool_ = std::make_unique<Pool>(Pool{std::move(multi)});
  }
  // Released in reverse: the request's header list outlives the handle
  // that points to it.
  Slist list(nullptr, SlistFree{curl});
  CurlHandle h(curl->easy_init(), CurlCleanup{curl});
  if (!h) return Error::outOfMemory("curl_easy_init");

  Exchange t;
  t.receiver = receiver;
  t.response = response;
  t.body_cap = bounds.body_cap;
  t.cancel = bounds.cancel;
  t.max_bytes_per_second = bounds.max_bytes_per_second;
  t.wire_cap = std::min<std::uint64_t>(bounds.wire_cap, std::numeric_limits<std::int64_t>::max());

  const std::string url_text(url);
  const std::string user_agent = std::string("libcurl/") + curl->version_info(CURLVERSION_NOW)->version;
  const std::string no_proxy = noProxyList(envOrNull("no_proxy", "NO_PROXY"));
  CURL* c = h.get();
  auto set = [&](CURLoption opt, auto value) {
    if (!err.ok()) return;
    CURLcode rc = curl->easy_setopt(c, opt, value);
    if (rc != CURLE_OK) err = Error::httpClient("curl_easy_setopt", rc, curl->easy_strerror(rc));
  };
  // http and https only.
  auto setProtocols = [&](CURLoption names, CURLoption bits) {
    if (!err.ok()) return;
    CURLcode rc = curl->easy_setopt(c, names, "http,https");
    if (rc == CURLE_UNKNOWN_OPTION)
      rc = curl->easy_setopt(c, bits, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
    if (rc != CURLE_OK) err = Error::httpClient("curl_easy_setopt", rc, curl->easy_strerror(rc));
  };
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  setProtocols(CURLOPT_PROTOCOLS_STR, CURLOPT_PROTOCOLS);
  // Redirects are followed here, one request at a time, so that each
  // request carries the headers of its own origin and no other.
  set(CURLOPT_FOLLOWLOCATION, 0L);
  // A coded stream cannot be taken up in its middle: a range comes as it is.
  const bool ranged = request.range_from > 0;
  set(CURLOPT_ACCEPT_ENCODING, ranged ? "identity" : "gzip");
  set(CURLOPT_USERAGENT, user_agent.c_str());
  set(CURLOPT_NOPROXY, no_proxy.c_str());
  // The program's headers are the server's: an https proxy's CONNECT gets
  // none of them.
  set(CURLOPT_HEADEROPT, CURLHEADER_SEPARATE);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits.connect_timeout.count()));
  set(CURLOPT_LOW_SPEED_LIMIT, limits.min_bytes_per_second);
  set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stall_time.count()));
  set(CURLOPT_BUFFERSIZE, kBufferSize);
  // Set on every GET, so that a kept handle's cap never outlives its fetch.
  set(CURLOPT_MAX_RECV_SPEED_LARGE,
      static_cast<curl_off_t>(
          std::min<std::uint64_t>(bounds.max_bytes_per_second, std::numeric_limits<std::int64_t>::max())));
  // Refuses a declared length past the bound before any body arrives; the
  // callbacks enforce the bounds on what really arrives.
  set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(t.wire_cap));
  set(CURLOPT_WRITEFUNCTION, &onBody);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
  set(CURLOPT_HEADERFUNCTION, &onHeader);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
  set(CURLOPT_XFERINFOFUNCTION, &onProgress);
  set(CURLOPT_XFERINFODATA, static_cast<void*>(&t));
  set(CURLOPT_NOPROGRESS, 0L);
  if (!err.ok()) return err;

  const auto began = std::chrono::steady_clock::now();
  std::string hop = url_text;
  for (long redirects_followed = 0;; ++redirects_followed) {
    // This request's headers: the program's, where it goes to their origin.
    Slist lines(nullptr, SlistFree{curl});
    std::vector<std::string> texts =
        request.headers != nullptr ? request.headers->linesFor(hop) : std::vector<std::string>();
    if (isEntityTag(request.if_none_match))
      texts.push_back("If-None-Match: " + std::string(request.if_none_match));
    if (ranged) {
      texts.push_back("Range: bytes=" + std::to_string(request.range_from) + "-");
      if (isRangeValidator(request.if_range)) texts.push_back("If-Range: " + std::string(request.if_range));
    }
    for (const std::string& text : texts) {
      curl_slist* longer = curl->slist_append(lines.get(), text.c_str());
      if (longer == nullptr) return Error::outOfMemory("curl_slist_append");
      (void)lines.release();
      lines.reset(longer);
    }
    set(CURLOPT_URL, hop.c_str());
    set(CURLOPT_HTTPHEADER, lines.get());
    list = std::move(lines);  // the last request's list, no longer pointed to, goes
    if (bounds.deadline.count() > 0) {
      // What is left of the deadline, for this request and those after.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          bounds.deadline - (std::chrono::steady_clock::now() - began));
      if (left.count() <= 0) {
        return Error::httpClient("GET " + url_text, CURLE_OPERATION_TIMEDOUT,
                                 curl->easy_strerror(CURLE_OPERATION_TIMEDOUT));
      }
      set(CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    }
    if (!err.ok()) return err;
    t.status = 0;
    t.location = false;
    t.begun = false;
    t.paced_from = std::chrono::steady_clock::now();
    t.paced_bytes = 0;

    Error perform_error;
    const CURLcode rc = perform(curl, pool_->multi, c, bounds.cancel, &perform_error);
    long status = 0;
    if (curl->easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK) response->status = status;
    const char* effective = nullptr;
    if (curl->easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective != nullptr)
      response->effective_url = effective;
    if (!t.failure.ok()) return t.failure;
    if (!perform_error.ok()) return perform_error;
    if (rc != CURLE_OK) return Error::httpClient("GET " + url_text, rc, curl->easy_strerror(rc));

    const char* next = nullptr;
    if (!redirects(status, t.location) || curl->easy_getinfo(c, CURLINFO_REDIRECT_URL, &next) != CURLE_OK ||
        next == nullptr)
      return {};
    if (redirects_followed == kMaxRedirects) {
      return Error::httpClient("GET " + url_text, CURLE_TOO_MANY_REDIRECTS,
                               curl->easy_strerror(CURLE_TOO_MANY_REDIRECTS));
    }
    const std::string_view target(next);
    if (!startsWithNoCase(target, "http://") && !startsWithNoCase(target, "https://")) {
      return Error::httpClient("GET " + url_text, CURLE_UNSUPPORTED_PROTOCOL,
                               curl->easy_strerror(CURLE_UNSUPPORTED_PROTOCOL));
    }
    curl_off_t got = 0;
    if (curl->easy_getinfo(c, CURLINFO_SIZE_DOWNLOAD_T, &got) == CURLE_OK && got > 0)
      t.earlier_bytes += static_cast<std::uint64_t>(got);
    hop = std::string(target);
  }
}

Error RateCappedTransport::get(std::string_view url, const TransferLimits& limits, const FetchBounds& bounds,
                               const FetchRequest& request, BodyReceiver* receiver, FetchResponse* response) {
  FetchBounds capped = bounds;
  capped.max_bytes_per_second = cap_;
  return inner_.get(url, limits, capped, request, receiver, response);
}

Error failedWith(std::string_view url, const FetchResponse& response, Error bytes_error) {
  const long status = response.status;
  // A declared length past the cap is refused before the body (libcurl's
  // CURLE_FILESIZE_EXCEEDED), which is a check of the bytes too.
  const bool of_the_bytes =
      bytes_error.kind() == ErrorKind::kVerification ||
      (bytes_error.kind() == ErrorKind::kHttpClient && bytes_error.code() == CURLE_FILESIZE_EXCEEDED);
  if (!of_the_bytes || status == 0 || (status >= 200 && status <= 299)) return bytes_error;
  return Error::httpStatus("GET " + std::string(url), status,
                           "answered " + std::to_string(status) + ", so " + bytes_error.what());
}

Error fetchToMemory(Transport& transport, std::string_view url, const TransferLimits& limits,
                    const FetchBounds& bounds, std::string_view if_none_match, std::string* body,
                    FetchResponse* response, const RequestHeaders* headers) {
  body->clear();
  MemoryReceiver receiver(body);
  FetchRequest request;
  request.if_none_match = if_none_match;
  request.headers = headers;
  Error err = transport.get(url, limits, bounds, request, &receiver, response);
  if (!err.ok()) body->clear();
  return err;
}

Error fetchToMemory(std::string_view url, const TransferLimits& limits, const FetchBounds& bounds,
                    std::string_view if_none_match, std::string* body, FetchResponse* response,
                    const RequestHeaders* headers) {
  HttpTransport once;
  return fetchToMemory(once, url, limits, bounds, if_none_match, body, response, headers);
}

}  // namespace quillmarsh
