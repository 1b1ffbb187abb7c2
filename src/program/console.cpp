#include "program/console.hpp"

#include <unistd.h>

#include <cerrno>

namespace quillmarsh {

void ConsoleOperand::appendTo(std::string* out) const {
  if (!is_list_) {
    out->append(text_);
    return;
  }
  out->push_back('[');
  for (size_t i = 0; i < list_.size(); ++i) {
    // The space goes before each text but the first, so an empty list comes out as "[]".
    if (i > 0) out->push_back(' ');
    out->append(list_[i]);
  }
  out->push_back(']');
}

std::string formatLine(std::initializer_list<ConsoleOperand> operands) {
  std::string line;
  bool first = true;
  for (const ConsoleOperand& op : operands) {
    if (!first) line.push_back(' ');
    first = false;
    op.appendTo(&line);
  }
  line.push_back('\n');
  return line;
}

namespace {

// The whole of `line` to `fd`, in as few writes as it takes (one, for a
// line of up to PIPE_BUF bytes to a pipe); nothing is kept back.
void writeAll(int fd, const std::string& line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nothing to be done about a console that refuses
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

void writeLine(std::initializer_list<ConsoleOperand> operands) {
  writeAll(STDOUT_FILENO, formatLine(operands));
}

void writeErrorLine(std::initializer_list<ConsoleOperand> operands) {
  writeAll(STDERR_FILENO, formatLine(operands));
}

}  // namespace quillmarsh
