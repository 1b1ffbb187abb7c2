#pragma once

// The one resumable transfer of a body of known size and digest, a whole
// build or a patch to one alike: what consumes its bytes (an Intake) is
// the caller's, what it kept when it broke off is its own.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "quillmarsh/error.hpp"
#include "quillmarsh/types.hpp"
#include "updater/install/replace.hpp"
#include "updater/net/fetch.hpp"
#include "updater/net/transport.hpp"

namespace quillmarsh {

class RequestHeaders;

// Hears, after each piece of a body has been taken, how many bytes of it
// have arrived. Called on the downloading thread.
using ProgressFn = std::function<void(std::uint64_t bytes)>;

// What a transfer is of: a body of `size` bytes whose SHA-256 is
// `sha256`, making the build of `build_sha256` (the same digest for a
// whole build), decoded against `base` (`base_size` bytes; null for a
// whole build), which must be the same bytes at the same place for what
// was kept to be taken up.
struct BodyKey {
  std::string sha256;
  std::uint64_t size = 0;
  std::string build_sha256;
  const char* base = nullptr;
  size_t base_size = 0;
  const char* noun = "body";  // what its errors call it: "body", "patch"

  bool sameAs(const BodyKey& other) const;
};

// What consumes a transfer's bytes, in order, from byte 0: a build staged
// beside the file, or a patch decoded into one (intake.hpp). Owned by the
// Transfer that made it; destroyed, it leaves nothing beside the file.
// The transfer's thread only.
class Intake {
 public:
  virtual ~Intake() = default;
  // The next `n` bytes of the body. An error stops the transfer.
  virtual Error add(const char* data, size_t n) = 0;
  // Waits until every byte added is in its place (hashed, decoded,
  // written), so that what was taken may be kept for later; an error when
  // one may not be.
  virtual Error settle() = 0;
  // Takes bytes again after settle.
  virtual Error resume() = 0;
  // The whole body came: checks it (its digest, and the build's size and
  // digest), then renames the build over the file, or, with `sealed` set,
  // seals it and hands it over there; `unflushed` as TransferOptions has
  // it. Nothing is left beside the file on failure.
  virtual Error finish(StagedFile* sealed, Error* unflushed) = 0;
};

// Makes the intake of a body from byte 0 into *out.
using MakeIntake = std::function<Error(std::unique_ptr<Intake>* out)>;

// What a transfer may do beyond fetching; each member optional, borrowed
// for the call.
struct TransferOptions {
  // Aborts the transfer once it reads true (null: never), within about a
  // second, as kCancelled.
  const std::atomic<bool>* cancel = nullptr;
  // As Intake::finish: where the verified build is handed over sealed
  // (null: it is renamed over the file), and, for a rename, where a flush
  // of the folder that failed after it goes (null: that is the error).
  StagedFile* sealed = nullptr;
  Error* unflushed = nullptr;
  ProgressFn progress;                      // hears the body's bytes taken so far
  const RequestHeaders* headers = nullptr;  // go with each request to their origin (fetch)
  // Hears that the rest is asked for from this byte on.
  std::function<void(std::uint64_t from_byte)> resumed;
};

// One body's transfer, and what a transfer of it that broke off kept for
// the next run to take up. Move-only; what is kept is removed when it is
// dropped or this is destroyed. One thread at a time.
class Transfer {
 public:
  Transfer();
  ~Transfer();
  Transfer(Transfer&&) noexcept;
  Transfer& operator=(Transfer&&) noexcept;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // The body's bytes kept so far; 0 when nothing is kept.
  std::uint64_t bytes() const;
  // Whether what is kept is of `key`, short of its end.
  bool holds(const BodyKey& key) const;
  // Whether the rest of `key` may be asked for from `address`: at the
  // address the bytes came from only under their validator; at any other,
  // with the body's size and digest as the proof, since no validator of
  // one host means anything to another.
  bool resumableAt(const BodyKey& key, std::string_view address) const;
  // Forgets what is kept.
  void drop();

  // Fetches `key` from `url` through `transport` into an intake of
  // `make`'s, and on success has the intake finish it (Intake::finish,
  // with `options.sealed` and `options.unflushed`). Where resumableAt
  // allows, it asks only for the rest (fetch's range, with If-Range
  // carrying the validator where the bytes came from this address) and
  // takes only a 206 whose Content-Range starts exactly where they end and
  // whose total is the body's size; a 200 starts again from byte 0 in the
  // same response, and any other answer (a 416, another range or total, no
  // Content-Range, a body longer than its range) is fetched again whole
  // from byte 0 in the same call.
  //
  // Kept, for a later run, are only bytes of a 200 or a placed 206 when
  // the transfer broke off (kHttpClient), with their validator (a strong
  // ETag, or its Last-Modified where the body was coded, since an ETag
  // then names the coded bytes); anything else drops what was kept. Fails
  // with kVerification for bytes that do not add up (kShort, kLong,
  // kDigest, kRange), the intake's errors, and fetch's. *hold (null: not
  // read) is set to how long the host asked to be left alone (holdOf its
  // last answer), -1 s when it did not.
  Error run(Transport& transport, std::string_view url, const BodyKey& key, const MakeIntake& make,
            const TransferLimits& limits, const TransferOptions& options,
            std::chrono::seconds* hold = nullptr);

  struct State;  // transfer.cpp's: the receiver of one fetch and what it kept

 private:
  std::unique_ptr<State> state_;
};

}  // namespace quillmarsh
