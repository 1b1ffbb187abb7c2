#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillmarsh {

// One operand of a console line: a text, written unchanged, or a list of
// texts, written as "[a b c]". Refers to the caller's data; it must outlive
// the call it is passed to.
class ConsoleOperand {
 public:
  ConsoleOperand(std::string_view text) : text_(text) {}
  ConsoleOperand(const char* text) : text_(text) {}
  ConsoleOperand(const std::string& text) : text_(text) {}
  ConsoleOperand(std::span<const std::string> list) : list_(list), is_list_(true) {}
  ConsoleOperand(const std::vector<std::string>& list) : list_(list), is_list_(true) {}

  void appendTo(std::string* out) const;

 private:
  std::string_view text_;
  std::span<const std::string> list_;
  bool is_list_ = false;
};

// The operands separated by single spaces, with a newline at the end.
std::string formatLine(std::initializer_list<ConsoleOperand> operands);

// Writes formatLine(operands) to standard output in one write, unbuffered.
// Errors from writing are ignored. Any thread may call it; a line of up to
// PIPE_BUF bytes never interleaves with another thread's line.
void writeLine(std::initializer_list<ConsoleOperand> operands);

// The same on standard error: for the one line the program writes there,
// that its file may not be updated.
void writeErrorLine(std::initializer_list<ConsoleOperand> operands);

}  // namespace quillmarsh
