#include "updater/sink.hpp"

#include <algorithm>
#include <cstring>
#include <system_error>

namespace quillmarsh {

BodySink::BodySink(StagedFile* file, Sha256* hash) : file_(file), hash_(hash) {}

BodySink::~BodySink() { Stop(); }

Error BodySink::Start() {
  for (auto& b : buffers_) b = std::make_unique_for_overwrite<char[]>(kBufferSize);
  try {
    workers_[kHasher] = std::thread(&BodySink::Run, this, kHasher);
    workers_[kWriter] = std::thread(&BodySink::Run, this, kWriter);
  } catch (const std::system_error& e) {
    Stop();
    return Error::Posix("start download workers", e.code().value());
  }
  return {};
}

void BodySink::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    aborted_ = true;
  }
  cv_.notify_all();
  for (auto& w : workers_) {
    if (w.joinable()) w.join();
  }
}

void BodySink::Run(Worker who) {
  std::uint64_t next = 0;
  for (;;) {
    size_t slot = 0;
    size_t len = 0;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return aborted_ || next < published_ || finished_; });
      if (aborted_ || next == published_) return;
      slot = next % kBuffers;
      len = lengths_[slot];
    }
    // The buffer is this worker's to read until it says it is done with it.
    Error err =
        who == kHasher ? hash_->Update(buffers_[slot].get(), len) : file_->Append(buffers_[slot].get(), len);
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!err.ok()) {
        if (error_.ok()) error_ = err;
        aborted_ = true;
      }
      done_[who] = ++next;
    }
    cv_.notify_all();
    if (!err.ok()) return;
  }
}

void BodySink::Publish(std::unique_lock<std::mutex>& lock) {
  lengths_[published_ % kBuffers] = filling_;
  ++published_;
  filling_ = 0;
  lock.unlock();
  cv_.notify_all();
  lock.lock();
}

Error BodySink::Add(const char* data, size_t n) {
  std::unique_lock<std::mutex> lock(mu_);
  while (n > 0) {
    // The buffer being filled is free once both workers are past it.
    cv_.wait(lock,
             [&] { return aborted_ || published_ - std::min(done_[kHasher], done_[kWriter]) < kBuffers; });
    if (aborted_) return error_.ok() ? Error::Failed("download workers stopped") : error_;
    char* buf = buffers_[published_ % kBuffers].get();
    lock.unlock();
    const size_t take = std::min(n, kBufferSize - filling_);
    std::memcpy(buf + filling_, data, take);
    filling_ += take;
    data += take;
    n -= take;
    lock.lock();
    if (filling_ == kBufferSize) Publish(lock);
  }
  return {};
}

Error BodySink::Finish() {
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (filling_ > 0 && !aborted_) {
      cv_.wait(lock,
               [&] { return aborted_ || published_ - std::min(done_[kHasher], done_[kWriter]) < kBuffers; });
      if (!aborted_) Publish(lock);
    }
    finished_ = true;
  }
  cv_.notify_all();
  for (auto& w : workers_) {
    if (w.joinable()) w.join();
  }
  std::lock_guard<std::mutex> lock(mu_);
  return error_;
}

}  // namespace quillmarsh
