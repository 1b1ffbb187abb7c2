#include "base/mapped_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "base/fd.hpp"

namespace quillmarsh {

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    reset();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() { reset(); }

void MappedFile::reset() {
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast): munmap takes what mmap gave
  if (data_ != nullptr) (void)::munmap(const_cast<char*>(data_), size_);
  data_ = nullptr;
  size_ = 0;
}

Error MappedFile::open(const std::string& path, MappedFile* out) {
  out->reset();
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Error::fromErrno("open " + path);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Error::fromErrno("stat " + path);
  if (!S_ISREG(st.st_mode)) return Error::posix("map " + path, EINVAL);
  if (st.st_size == 0) return {};
  void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd.get(), 0);
  if (p == MAP_FAILED) return Error::fromErrno("map " + path);
  out->data_ = static_cast<const char*>(p);
  out->size_ = static_cast<size_t>(st.st_size);
  return {};
}

}  // namespace quillmarsh
