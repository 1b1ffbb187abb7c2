/*
 * Passes a body through a ring of fixed buffers from one producer to two consumers. add fills the
 * buffer at published_ modulo kBuffers and publish hands it over; each worker in run takes the
 * buffers in the same order and counts them in done_. A buffer is filled again only after both
 * workers have counted it. The first worker to fail sets aborted_, which ends the other one and
 * makes add and finish return its error. start must have succeeded before the first add.
 */
#include "updater/transfer/sink.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>

namespace quillmarsh {

BodySink::BodySink(StagedFile* file, Sha256* hash) : file_(file), hash_(hash) {}

BodySink::~BodySink() { stop(); }

Error BodySink::start() {
  // Left uninitialised: every byte is written before it is read.
  for (auto& b : buffers_) {
    b.reset(new (std::nothrow) char[kBufferSize]);  // NOLINT(cppcoreguidelines-owning-memory)
    if (!b) return Error::outOfMemory("download buffers");
  }
  try {
    workers_[kHasher] = std::thread(&BodySink::run, this, kHasher);
    workers_[kWriter] = std::thread(&BodySink::run, this, kWriter);
  } catch (const std::system_error& e) {
    // The hasher may already be waiting for data when the writer cannot be started, so it is woken
    // and joined here.
    stop();
    return Error::posix("start download workers", e.code().value());
  }
  return {};
}

void BodySink::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    aborted_ = true;
  }
  data_.notify_all();
  space_.notify_all();
  for (auto& w : workers_) {
    if (w.joinable()) w.join();
  }
}

void BodySink::run(Worker who) {
  std::uint64_t next = 0;
  for (;;) {
    size_t slot = 0;
    size_t len = 0;
    {
      std::unique_lock<std::mutex> lock(mu_);
      data_.wait(lock, [&] { return aborted_ || next < published_ || finished_; });
      // After finish the worker first drains what was published; an abort ends it at once.
      if (aborted_ || next == published_) return;
      slot = next % kBuffers;
      len = lengths_[slot];
    }
    // The buffer is this worker's to read until it says it is done with it.
    Error err =
        who == kHasher ? hash_->update(buffers_[slot].get(), len) : file_->append(buffers_[slot].get(), len);
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!err.ok()) {
        if (error_.ok()) error_ = err;
        aborted_ = true;
      }
      done_[who] = ++next;
    }
    space_.notify_one();
    if (!err.ok()) {
      data_.notify_all();
      return;
    }
  }
}

// With published_ at 6 and done_ at 3 and 5, 6 - 3 is below 4, so buffer 2 is free; at 7 it waits
// for the slower worker.
bool BodySink::claimBuffer() {
  std::unique_lock<std::mutex> lock(mu_);
  space_.wait(lock, [&] { return aborted_ || bufferFree(); });
  claimed_ = !aborted_;
  return claimed_;
}

void BodySink::publish() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    lengths_[published_ % kBuffers] = filling_;
    ++published_;
  }
  data_.notify_all();
  claimed_ = false;
  filling_ = 0;
}

Error BodySink::add(const char* data, size_t n) {
  while (n > 0) {
    if (!claimed_ && !claimBuffer()) {
      std::lock_guard<std::mutex> lock(mu_);
      return error_.ok() ? Error::posix("add to a sink whose workers are not running", EINVAL) : error_;
    }
    // published_ changes only here, on this thread: reading it is safe.
    char* buf = buffers_[published_ % kBuffers].get();
    const size_t take = std::min(n, kBufferSize - filling_);
    std::memcpy(buf + filling_, data, take);
    filling_ += take;
    data += take;
    n -= take;
    if (filling_ == kBufferSize) publish();
  }
  return {};
}

Error BodySink::finish() {
  // The partly filled buffer goes out before finished_ is set, or a worker that had caught up
  // could leave without it.
  if (filling_ > 0 && (claimed_ || claimBuffer())) publish();
  {
    std::lock_guard<std::mutex> lock(mu_);
    finished_ = true;
  }
  data_.notify_all();
  for (auto& w : workers_) {
    if (w.joinable()) w.join();
  }
  std::lock_guard<std::mutex> lock(mu_);
  return error_;
}

}  // namespace quillmarsh
