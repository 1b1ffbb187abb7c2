#include "quillmarsh/error.hpp"

#include <cerrno>
#include <cstring>

namespace quillmarsh {

Error Error::Posix(std::string_view what, int err) {
  return {what.empty() ? "operation" : what, err, std::strerror(err)};
}

Error Error::FromErrno(std::string_view what) { return Posix(what, errno); }

Error Error::Library(std::string_view what, int code, std::string_view detail) {
  return {what.empty() ? "library call" : what, code, detail};
}

Error Error::Failed(std::string_view what) { return {what.empty() ? "failed" : what, 0, {}}; }

std::string Error::ToString() const {
  if (ok()) return "ok";
  if (detail_.empty()) return what_;
  return what_ + ": " + detail_;
}

}  // namespace quillmarsh
