#pragma once

// libcurl and OpenSSL's libcrypto, loaded on first use. A process that never
// updates never maps them, so it starts and idles at the cost of a bare
// program. The tables are filled from the libraries' own headers, so every
// call keeps its declared type.

#include <curl/curl.h>
#include <openssl/evp.h>

#include "base/error.hpp"

namespace quillmarsh {

struct CurlApi {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_version_info) version_info;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_easy_cleanup) easy_cleanup;
};

struct CryptoApi {
  decltype(&::EVP_sha256) sha256;
  decltype(&::EVP_MD_CTX_new) ctx_new;
  decltype(&::EVP_MD_CTX_free) ctx_free;
  decltype(&::EVP_DigestInit_ex) digest_init;
  decltype(&::EVP_DigestUpdate) digest_update;
  decltype(&::EVP_DigestFinal_ex) digest_final;
};

// Loads libcurl and runs its global initialisation, once per process; later
// calls return the same table. Any thread may call it; the first caller does
// the work while the others wait. Returns null and sets *err when the library
// or one of its functions cannot be found or its initialisation failed; a
// later call tries again. The table stays valid for the life of the process.
const CurlApi* loadCurl(Error* err);

// Loads libcrypto, once per process, on the same terms as loadCurl.
const CryptoApi* loadCrypto(Error* err);

}  // namespace quillmarsh
