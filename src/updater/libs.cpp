/*
 * Binds libcurl and libcrypto at run time into two process-wide tables of function pointers. Each
 * load call takes the one mutex, returns the finished table if there is one, and otherwise fills a
 * local table through a Loader. The local table is copied to the shared one only when every step
 * succeeded, so callers never see a partly filled table and a failed call can be repeated.
 */
#include "updater/libs.hpp"

#include <dlfcn.h>

#include <mutex>
#include <string>

#include "quillmarsh/build_config.hpp"

namespace quillmarsh {
namespace {

// Opens `name` and resolves each symbol into the matching table slot.
// Libraries are never closed: the tables point into them.
class Loader {
 public:
  explicit Loader(const char* name) : name_(name) {
    // RTLD_NOW makes unresolved references fail here and not at some later call; RTLD_LOCAL keeps
    // the library's symbols from serving libraries loaded afterwards.
    handle_ = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) Fail("dlopen");
  }

  template <typename Fn>
  void Resolve(Fn* slot, const char* symbol) {
    // After a failed open each call passes through, so the callers can list their symbols without
    // checks and ask error() once.
    if (handle_ == nullptr) return;
    void* p = ::dlsym(handle_, symbol);
    if (p == nullptr) {
      Fail(symbol);
      return;
    }
    *slot = reinterpret_cast<Fn>(p);
  }

  const Error& error() const { return error_; }

 private:
  void Fail(const char* what) {
    // The first failure is kept, as the one that names the cause.
    if (!error_.ok()) return;
    const char* detail = ::dlerror();
    error_ = Error::Library(std::string("load ") + name_ + " (" + what + ")", 0,
                            detail != nullptr ? detail : "not found");
  }

  const char* name_;
  void* handle_ = nullptr;
  Error error_;
};

// Guards both tables and both flags. A table is not written again once its flag is set, so callers
// use it without the lock.
std::mutex g_mutex;
CurlApi g_curl;
bool g_curl_ready = false;
CryptoApi g_crypto;
bool g_crypto_ready = false;

}  // namespace

const CurlApi* loadCurl(Error* err) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_curl_ready) return &g_curl;
  CurlApi api{};
  Loader l(build::kCurlLibrary);
  l.Resolve(&api.global_init, "curl_global_init");
  l.Resolve(&api.version_info, "curl_version_info");
  l.Resolve(&api.easy_init, "curl_easy_init");
  l.Resolve(&api.easy_setopt, "curl_easy_setopt");
  l.Resolve(&api.easy_perform, "curl_easy_perform");
  l.Resolve(&api.easy_getinfo, "curl_easy_getinfo");
  l.Resolve(&api.easy_strerror, "curl_easy_strerror");
  l.Resolve(&api.easy_cleanup, "curl_easy_cleanup");
  if (!l.error().ok()) {
    *err = l.error();
    return nullptr;
  }
  // Held under the lock, so it runs once and never beside another thread's
  // first use of libcurl.
  CURLcode rc = api.global_init(CURL_GLOBAL_DEFAULT);
  // The flag stays false, so the next call loads and initialises again.
  if (rc != CURLE_OK) {
    *err = Error::Library("curl_global_init", rc, "initialisation failed");
    return nullptr;
  }
  g_curl = api;
  g_curl_ready = true;
  return &g_curl;
}

const CryptoApi* loadCrypto(Error* err) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_crypto_ready) return &g_crypto;
  CryptoApi api{};
  Loader l(build::kCryptoLibrary);
  l.Resolve(&api.sha256, "EVP_sha256");
  l.Resolve(&api.ctx_new, "EVP_MD_CTX_new");
  l.Resolve(&api.ctx_free, "EVP_MD_CTX_free");
  l.Resolve(&api.digest_init, "EVP_DigestInit_ex");
  l.Resolve(&api.digest_update, "EVP_DigestUpdate");
  l.Resolve(&api.digest_final, "EVP_DigestFinal_ex");
  if (!l.error().ok()) {
    *err = l.error();
    return nullptr;
  }
  g_crypto = api;
  g_crypto_ready = true;
  return &g_crypto;
}

}  // namespace quillmarsh
