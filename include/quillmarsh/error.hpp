#pragma once

#include <string>
#include <string_view>

namespace quillmarsh {

// The result of an operation that can fail: empty on success, otherwise what
// failed and the errno value or library code behind it. Plain value; any
// thread may use its own copies.
class [[nodiscard]] Error {
 public:
  // Success.
  Error() = default;

  // `what` failed with errno value `err`. This is the one place where an
  // errno value becomes an error.
  static Error Posix(std::string_view what, int err);
  // `what` failed with errno as the failing call left it.
  static Error FromErrno(std::string_view what);
  // `what` failed inside a library with `code`; `detail` is its own text.
  static Error Library(std::string_view what, int code, std::string_view detail);
  // `what` failed for a reason of the program's own (no code behind it).
  static Error Failed(std::string_view what);

  bool ok() const { return what_.empty(); }
  // The errno value or library code; 0 on success or for Failed().
  int code() const { return code_; }
  // Empty on success.
  const std::string& what() const { return what_; }
  // "what: detail" for diagnostics; "ok" on success.
  std::string ToString() const;

 private:
  Error(std::string_view what, int code, std::string_view detail)
      : what_(what), detail_(detail), code_(code) {}

  std::string what_;
  std::string detail_;
  int code_ = 0;
};

}  // namespace quillmarsh
