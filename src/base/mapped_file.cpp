/*
 * Presents a regular file's bytes as a read-only pointer and length, backed by a mapping or by a
 * heap copy. Whether copy_ is set records which, and reset relies on it to release the right one.
 * Both ways of opening reset the target first and fill it only on success, so a failure leaves it
 * empty.
 */
#include "base/mapped_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <utility>

#include "base/fd.hpp"
#include "base/platform.hpp"

namespace quillmarsh {

// The source is emptied, or both destructors would unmap the same range. Moving copy_ keeps its
// heap address, so data_ stays valid.
MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      copy_(std::move(other.copy_)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  // On self-assignment, reset would release the very bytes to be kept.
  if (this != &other) {
    reset();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    copy_ = std::move(other.copy_);
  }
  return *this;
}

MappedFile::~MappedFile() { reset(); }

// copy_ must be tested before it is released: afterwards a heap pointer would look like a mapping
// and go to munmap.
void MappedFile::reset() {
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast): munmap takes what mmap gave
  if (data_ != nullptr && !copy_) (void)::munmap(const_cast<char*>(data_), size_);
  copy_.reset();
  data_ = nullptr;
  size_ = 0;
}

Error MappedFile::open(const std::string& path, MappedFile* out) {
  out->reset();
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Error::fromErrno("open " + path);
  return out->map(fd.get(), path);
}

Error MappedFile::map(int fd, const std::string& path) {
  MappedFile* out = this;
  struct stat st;
  if (::fstat(fd, &st) != 0) return Error::fromErrno("stat " + path);
  if (!S_ISREG(st.st_mode)) return Error::posix("map " + path, EINVAL);
  // mmap rejects a length of zero, so an empty file succeeds with data_ null.
  if (st.st_size == 0) return {};
  // The mapping stays valid after the caller closes `fd`.
  void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return Error::fromErrno("map " + path);
  out->data_ = static_cast<const char*>(p);
  out->size_ = static_cast<size_t>(st.st_size);
  return {};
}

Error MappedFile::openUnchanging(const std::string& path, MappedFile* out) {
  out->reset();
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Error::fromErrno("open " + path);
  if (platform::isRunningImage(fd.get())) return out->map(fd.get(), path);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Error::fromErrno("stat " + path);
  if (!S_ISREG(st.st_mode)) return Error::posix("read " + path, EINVAL);
  const auto size = static_cast<size_t>(st.st_size);
  // At least one byte is allocated, so here an empty file gives a non-null data_ with size 0,
  // unlike map.
  std::unique_ptr<char[]> copy(new (std::nothrow) char[size > 0 ? size : 1]);
  if (!copy) return Error::outOfMemory("a copy of " + path);
  size_t have = 0;
  // pread may return less than asked: for 10 bytes, a read of 6 is followed by one for 4 at offset
  // 6. Bytes appended after fstat are not read.
  while (have < size) {
    const ssize_t n = ::pread(fd.get(), copy.get() + have, size - have, static_cast<off_t>(have));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::fromErrno("read " + path);
    if (n == 0) break;  // cut short meanwhile: what there was
    have += static_cast<size_t>(n);
  }
  out->copy_ = std::move(copy);
  out->data_ = out->copy_.get();
  // The count actually read, not the size from fstat: a file cut from 10 bytes to 6 meanwhile
  // yields 6.
  out->size_ = have;
  return {};
}

}  // namespace quillmarsh
