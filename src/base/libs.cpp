/*
 * Loads libcurl at run time and fills tables of its functions. A Library keeps its first failure,
 * so a run of resolve calls needs just one check at the end. loadOnce runs each filling lambda
 * under the library mutex and keeps the table only on success.
 */
#include "base/libs.hpp"

#include <dlfcn.h>

#include <string>

#include "config/library_config.hpp"

namespace quillmarsh {

std::mutex& libraryMutex() {
  static std::mutex mu;
  return mu;
}

Library::Library(const char* const* names) {
  std::string tried;
  // Stops at the first name that opens, leaving it in name_ for later messages. If "a" and "b"
  // both fail, the error reads "load a, b".
  for (const char* const* n = names; *n != nullptr && handle_ == nullptr; ++n) {
    name_ = *n;
    // RTLD_NOW makes unresolved references fail here, not at a later call; RTLD_LOCAL keeps the
    // library's symbols from resolving those of others.
    handle_ = ::dlopen(*n, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) tried += std::string(tried.empty() ? "" : ", ") + *n;
  }
  if (handle_ == nullptr) {
    // dlerror describes the latest failure, so the detail concerns the last name tried; it may be
    // null when the list was empty.
    const char* detail = ::dlerror();
    error_ = Error::notFound("load " + (tried.empty() ? std::string("library") : tried),
                             detail != nullptr ? detail : "not found");
  }
}

void* Library::find(const char* symbol) {
  // The constructor has already recorded the error, and on Linux dlsym would take a null handle as
  // RTLD_DEFAULT and search the whole process.
  if (handle_ == nullptr) return nullptr;
  void* p = ::dlsym(handle_, symbol);
  if (p == nullptr) fail(symbol);
  return p;
}

void Library::fail(const char* what) {
  if (!error_.ok()) return;
  const char* detail = ::dlerror();
  error_ = Error::notFound(std::string("load ") + name_ + " (" + what + ")",
                           detail != nullptr ? detail : "not found");
}

const CurlApi* loadCurl(Error* err) {
  return loadOnce<CurlApi>(
      [](CurlApi* got) {
        Library l(build::kCurlLibraries);
        l.resolve(&got->global_init, "curl_global_init");
        l.resolve(&got->version_info, "curl_version_info");
        l.resolve(&got->easy_init, "curl_easy_init");
        l.resolve(&got->easy_setopt, "curl_easy_setopt");
        l.resolve(&got->multi_init, "curl_multi_init");
        l.resolve(&got->multi_add_handle, "curl_multi_add_handle");
        l.resolve(&got->multi_remove_handle, "curl_multi_remove_handle");
        l.resolve(&got->multi_perform, "curl_multi_perform");
        l.resolve(&got->multi_wait, "curl_multi_wait");
        l.resolve(&got->multi_info_read, "curl_multi_info_read");
        l.resolve(&got->multi_cleanup, "curl_multi_cleanup");
        l.resolve(&got->easy_getinfo, "curl_easy_getinfo");
        l.resolve(&got->easy_strerror, "curl_easy_strerror");
        l.resolve(&got->easy_cleanup, "curl_easy_cleanup");
        l.resolve(&got->slist_append, "curl_slist_append");
        l.resolve(&got->slist_free_all, "curl_slist_free_all");
        // Must come before global_init is called: a symbol that was not found leaves its slot
        // null.
        if (!l.error().ok()) return l.error();
        // Under the lock, so it runs once and never beside another
        // thread's first use of libcurl.
        const CURLcode rc = got->global_init(CURL_GLOBAL_DEFAULT);
        if (rc != CURLE_OK) return Error::httpClient("curl_global_init", rc, "initialisation failed");
        return Error();
      },
      err);
}

const CurlUrlApi* loadCurlUrl(Error* err) {
  // Called outside the lambda because loadOnce holds libraryMutex, which is not recursive, while
  // the lambda runs; nesting would deadlock.
  if (loadCurl(err) == nullptr) return nullptr;
  return loadOnce<CurlUrlApi>(
      [](CurlUrlApi* got) {
        Library l(build::kCurlLibraries);
        l.resolve(&got->url, "curl_url");
        l.resolve(&got->set, "curl_url_set");
        l.resolve(&got->get, "curl_url_get");
        l.resolve(&got->cleanup, "curl_url_cleanup");
        l.resolve(&got->free, "curl_free");
        return l.error();
      },
      err);
}

}  // namespace quillmarsh
