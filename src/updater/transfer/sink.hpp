#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "quillmarsh/error.hpp"
#include "updater/install/replace.hpp"
#include "updater/trust/sha256.hpp"

namespace quillmarsh {

// Takes a body as it arrives and, on two threads of its own, hashes it and
// appends it to a StagedFile, so that the network, the digest and the disk
// work at the same time. Bytes pass through a few fixed buffers: memory
// stays the same whatever the body's size, and add blocks while the slower
// of the two workers catches up.
//
// Borrows `file` and `hash`, which must outlive it. add and finish are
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
  Error start();

  // Copies `n` bytes in. Fails with a worker's error once one failed; the
  // caller then abandons the transfer.
  Error add(const char* data, size_t n);

  // Hands over what is left, waits for both workers and returns the first
  // error either met. The hash then covers every byte added and the file
  // holds them all.
  Error finish();

 private:
  static constexpr size_t kBuffers = 4;
  static constexpr size_t kBufferSize = size_t{512} * 1024;

  enum Worker { kHasher = 0, kWriter = 1 };
  void run(Worker who);
  // Waits until the next buffer is free of both workers; false once aborted.
  bool claimBuffer();
  void publish();
  void stop();
  bool bufferFree() const { return published_ - std::min(done_[kHasher], done_[kWriter]) < kBuffers; }

  StagedFile* file_;
  Sha256* hash_;
  std::unique_ptr<char[]> buffers_[kBuffers];
  size_t lengths_[kBuffers] = {};
  // The transfer thread's own: whether it holds the next buffer, and how
  // many bytes it put there.
  bool claimed_ = false;
  size_t filling_ = 0;

  std::mutex mu_;
  std::condition_variable space_;  // a buffer came free, or a worker failed
  std::condition_variable data_;   // a buffer was handed over, or the end
  // Guarded by mu_: buffers handed over, and buffers each worker is done with.
  std::uint64_t published_ = 0;
  std::uint64_t done_[2] = {0, 0};
  bool finished_ = false;
  bool aborted_ = false;
  Error error_;

  std::thread workers_[2];
};

}  // namespace quillmarsh
