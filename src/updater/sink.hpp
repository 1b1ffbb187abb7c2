#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "base/error.hpp"
#include "updater/replace.hpp"
#include "updater/sha256.hpp"

namespace quillmarsh {

// Takes a body as it arrives and, on two threads of its own, hashes it and
// appends it to a StagedFile, so that the network, the digest and the disk
// work at the same time. Bytes pass through a few fixed buffers: memory
// stays the same whatever the body's size, and Add blocks while the slower
// of the two workers catches up.
//
// Borrows `file` and `hash`, which must outlive it. Add and Finish are
// called from one thread (the transfer's). Destroying a sink that was not
// finished stops and joins its workers; what they wrote is left to the
// StagedFile to discard.
class BodySink {
 public:
  BodySink(StagedFile* file, Sha256* hash);
  ~BodySink();
  BodySink(const BodySink&) = delete;
  BodySink& operator=(const BodySink&) = delete;

  // Starts the workers. Fails when the system has no thread to give.
  Error Start();

  // Copies `n` bytes in. Fails with a worker's error once one failed; the
  // caller then abandons the transfer.
  Error Add(const char* data, size_t n);

  // Hands over what is left, waits for both workers and returns the first
  // error either met. The hash then covers every byte added and the file
  // holds them all.
  Error Finish();

 private:
  static constexpr size_t kBuffers = 4;
  static constexpr size_t kBufferSize = size_t{512} * 1024;

  enum Worker { kHasher = 0, kWriter = 1 };
  void Run(Worker who);
  void Publish(std::unique_lock<std::mutex>& lock);
  void Stop();

  StagedFile* file_;
  Sha256* hash_;
  std::unique_ptr<char[]> buffers_[kBuffers];
  size_t lengths_[kBuffers] = {};
  size_t filling_ = 0;  // bytes in the buffer being filled

  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_: buffers handed over, and buffers each worker is done with.
  std::uint64_t published_ = 0;
  std::uint64_t done_[2] = {0, 0};
  bool finished_ = false;
  bool aborted_ = false;
  Error error_;

  std::thread workers_[2];
};

}  // namespace quillmarsh
