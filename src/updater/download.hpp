#pragma once

#include <string>
#include <string_view>

#include "quillmarsh/updater.hpp"

namespace quillmarsh {

// The no-proxy list handed to libcurl: the environment's no_proxy (or
// NO_PROXY) with the local machine added, or "*" when that is what it says.
std::string noProxyList(const char* env_no_proxy);

}  // namespace quillmarsh
