#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "quillmarsh/error.hpp"

namespace quillmarsh {

// A whole file mapped read-only, shared with the page cache: reading it
// costs no anonymous memory, and pages read may be dropped again by the
// system. Move-only; unmapped when destroyed. Any thread may read it.
class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  // Maps the regular file at `path` into *out. Fails as kSystem when it
  // cannot be opened, is not a regular file, or cannot be mapped; an empty
  // file maps to no bytes.
  static Error open(const std::string& path, MappedFile* out);

  // The bytes of the regular file at `path` as they are now, in a form
  // that no later change to the file can alter or cut short: mapped where
  // the file is this process's running program, which the system keeps
  // from being written (platform::isRunningImage), and otherwise read
  // into a private copy in memory. Fails as open does, or as kSystem for
  // a read that fails or memory that cannot be had.
  static Error openUnchanging(const std::string& path, MappedFile* out);

  const char* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  void reset();
  // Maps the open file `fd` (named `path` in errors) into this, reset.
  Error map(int fd, const std::string& path);

  const char* data_ = nullptr;
  size_t size_ = 0;
  std::unique_ptr<char[]> copy_;  // the private copy data_ points into, when not mapped
};

}  // namespace quillmarsh
