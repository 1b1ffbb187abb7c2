#pragma once

// Libraries loaded on first use: libcurl here, libcrypto where the digest
// and signatures come from it (sha256_openssl.cpp, signature_openssl.cpp),
// libzstd where patches are applied (patch_zstd.cpp), and Security.framework
// with CoreFoundation on macOS (signature_security.cpp). A process that never
// updates never maps them, so it starts and idles at the cost of a bare
// program.
// The tables are filled from the libraries' own headers, so every call
// keeps its declared type.

#include <curl/curl.h>

#include <mutex>

#include "quillmarsh/error.hpp"

namespace quillmarsh {

// Held while a library is loaded and initialised, so that each is loaded
// once per process and never initialised beside another thread's use.
std::mutex& libraryMutex();

// Opens the first library of `names` (null-terminated) that the dynamic
// loader finds, and resolves symbols from it. Libraries are never closed:
// what resolve hands out stays valid for the life of the process. One
// thread at a time, under libraryMutex().
class Library {
 public:
  explicit Library(const char* const* names);

  // Sets *slot to `symbol`; on failure leaves it and records the error.
  template <typename Fn>
  void resolve(Fn* slot, const char* symbol) {
    if (void* p = find(symbol)) *slot = reinterpret_cast<Fn>(p);
  }

  // Empty unless the library or a symbol was not found: the first failure.
  const Error& error() const { return error_; }

 private:
  void* find(const char* symbol);
  void fail(const char* what);

  const char* name_ = nullptr;
  void* handle_ = nullptr;
  Error error_;
};

// The table `fill` makes, made once per process: the first caller runs
// `fill(&table)` under libraryMutex() while the others wait, and a table is
// kept only when fill returned no error (a later call then tries again).
// Returns the table, valid for the life of the process, or null with *err
// set. Any thread may call it. One table per Api type and call site.
template <typename Api, typename Fill>
const Api* loadOnce(Fill fill, Error* err) {
  static Api api;
  static bool ready = false;
  std::lock_guard<std::mutex> lock(libraryMutex());
  if (ready) return &api;
  Api got{};
  if (Error e = fill(&got); !e.ok()) {
    *err = e;
    return nullptr;
  }
  api = got;
  ready = true;
  return &api;
}

struct CurlApi {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_version_info) version_info;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_wait) multi_wait;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
};

// libcurl's URL API (7.62 and later), loaded apart from the rest, so that a
// libcurl without it still downloads a pinned build: only a channel's
// relative addresses need it.
struct CurlUrlApi {
  decltype(&::curl_url) url;
  decltype(&::curl_url_set) set;
  decltype(&::curl_url_get) get;
  decltype(&::curl_url_cleanup) cleanup;
  decltype(&::curl_free) free;
};

// As loadCurl, for the URL API: null, with *err set, when it is not there.
const CurlUrlApi* loadCurlUrl(Error* err);

// Every function here is called by fetch.cpp: a symbol looked up and never
// used could only make every download fail on a libcurl that lacks it.
//
// Loads libcurl and runs its global initialisation, once per process; later
// calls return the same table. Any thread may call it; the first caller does
// the work while the others wait. Returns null and sets *err when the library
// or one of its functions cannot be found or its initialisation failed; a
// later call tries again. The table stays valid for the life of the process.
const CurlApi* loadCurl(Error* err);

}  // namespace quillmarsh
