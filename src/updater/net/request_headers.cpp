#include "updater/net/request_headers.hpp"

#include <array>

#include "base/text.hpp"
#include "updater/net/url.hpp"

namespace quillmarsh {
namespace {

bool isTokenChar(char c) {
  if (isAlnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Each of these either frames the message or is one the fetch writes
// itself; a second, different value would change how the answer is read.
constexpr std::array<std::string_view, 10> kReserved = {
    "host",    "content-length",  "transfer-encoding", "connection", "te",
    "upgrade", "accept-encoding", "if-none-match",     "range",      "if-range"};

}  // namespace

Error checkHeader(std::string_view name, std::string_view value) {
  const std::string shown = "header '" + std::string(name.substr(0, 64)) + "'";
  if (name.empty()) return Error::refused("a header without a name");
  for (char c : name) {
    if (!isTokenChar(c))
      return Error::refused(shown + ": a name holds only letters, digits and !#$%&'*+-.^_`|~");
  }
  for (std::string_view reserved : kReserved) {
    if (equalsNoCase(name, reserved)) return Error::refused(shown + ": the updater sets it itself");
  }
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f)
      return Error::refused(shown + ": its value holds a control character (CR, LF, NUL or another)");
  }
  if (!value.empty() &&
      (value.front() == ' ' || value.front() == '\t' || value.back() == ' ' || value.back() == '\t'))
    return Error::refused(shown + ": its value begins or ends with a space or tab");
  return {};
}

Error RequestHeaders::make(std::string_view origin_url,
                           const std::vector<std::pair<std::string, std::string>>& headers,
                           RequestHeaders* out) {
  RequestHeaders made;
  for (const auto& [name, value] : headers) {
    // libcurl sends "Name;" as a header with an empty value ("Name:" would
    // drop one of its own).
    made.lines_.push_back(value.empty() ? name + ";" : name + ": " + value);
  }
  if (!made.lines_.empty()) {
    if (Error e = originOf(origin_url, &made.origin_); !e.ok()) return e;
  }
  *out = std::move(made);
  return {};
}

std::vector<std::string> RequestHeaders::linesFor(std::string_view url) const {
  if (lines_.empty()) return {};
  std::string origin;
  if (!originOf(url, &origin).ok() || origin != origin_) return {};
  return lines_;
}

}  // namespace quillmarsh
