#pragma once

#include <cstddef>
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

  const char* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  void reset();

  const char* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace quillmarsh
