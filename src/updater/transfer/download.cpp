#include "updater/transfer/download.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "quillmarsh/primitives.hpp"
#include "updater/install/replace.hpp"
#include "updater/net/fetch.hpp"
#include "updater/transfer/patch.hpp"
#include "updater/transfer/sink.hpp"
#include "updater/trust/sha256.hpp"

namespace quillmarsh {
namespace {

// Whether `r` is the rest of a file of `size` bytes from byte `from`, as it
// is: a 206 in the identity coding whose Content-Range says exactly that.
bool isRestFrom(const FetchResponse& r, std::uint64_t from, std::uint64_t size) {
  const auto at = [](std::uint64_t n) { return static_cast<std::int64_t>(n); };
  return r.status == 206 && !r.coded && r.range_first == at(from) && r.range_last == at(size - 1) &&
         r.range_total == at(size);
}

}  // namespace

// What a download writes the build through, whole or patched: the staged
// file beside the target (removed unless committed or kept) and the
// workers that hash and write into it, acquired in this order and released
// in reverse on every way out. Takes each piece of the body as a receiver.
// One thread.
class Staging : public BodyReceiver {
 public:
  // Checks the pins, then stages beside `filepath` and starts the workers.
  Error begin(const std::string& filepath, const TargetBuild& target) {
    if (target.size == 0 || target.sha256.size() != 64) {
      return Error::refused("no digest and size pinned for the target build");
    }
    filepath_ = filepath;
    size_ = target.size;
    if (Error e = Sha256::begin(&hash_); !e.ok()) return e;
    if (Error e = StagedFile::create(filepath, &file_); !e.ok()) return e;
    return startSink();
  }

  // Takes up what `partial` kept, leaving it empty: the response to come
  // is to be the rest, from partial->bytes on.
  Error resume(const std::string& filepath, PartialDownload* partial) {
    filepath_ = filepath;
    size_ = partial->size;
    hash_ = std::move(partial->hash);
    file_ = std::move(partial->file);
    received_ = expect_from_ = partial->bytes;
    *partial = PartialDownload{};
    return startSink();
  }

  Error begin(const FetchResponse& r) override {
    answered_ = true;
    if (expect_from_ == 0) return {};
    if (isRestFrom(r, expect_from_, size_)) {
      expect_from_ = 0;  // the rest, where it belongs
      return {};
    }
    if (r.status == 200) {
      // The whole build once more: from byte 0, into a file of its own.
      expect_from_ = 0;
      if (Error e = sink_->finish(); !e.ok()) return e;
      sink_.reset();
      StagedFile fresh;
      if (Error e = StagedFile::create(filepath_, &fresh); !e.ok()) return e;
      file_ = std::move(fresh);
      if (Error e = Sha256::begin(&hash_); !e.ok()) return e;
      received_ = 0;
      return startSink();
    }
    return Error::verification("answered " + std::to_string(r.status) +
                                   " without the rest of the build from byte " + std::to_string(expect_from_),
                               Mismatch::kRange);
  }

  Error receive(const char* data, size_t n) override {
    if (n > size_ - received_)
      return Error::verification("body longer than the pinned size", Mismatch::kLong);
    if (Error e = sink_->add(data, n); !e.ok()) return e;
    received_ += n;
    if (progress_ != nullptr && *progress_) (*progress_)(received_);
    return {};
  }

  // Hears the bytes staged so far (null: nobody); borrowed.
  void reportTo(const ProgressFn* progress) { progress_ = progress; }

  // Whether the response was heard, and whether what it brought went in
  // its place (a whole body, or the rest where it was asked for).
  bool answered() const { return answered_; }
  bool placed() const { return expect_from_ == 0; }

  // Makes the bytes staged the file's when they are exactly the target,
  // its size and its digest (or, with `sealed` set, seals them and hands
  // them over); otherwise leaves them to be discarded. `unflushed` as
  // DownloadOptions has it.
  Error commit(const TargetBuild& target, StagedFile* sealed, Error* unflushed) {
    if (Error e = sink_->finish(); !e.ok()) return e;
    if (received_ != target.size)
      return Error::verification("body shorter than the pinned size", Mismatch::kShort);
    const std::string digest = hash_.finishHex();
    if (digest.empty()) return Error::crypto("SHA-256 of the body", 0, "the digest could not be finished");
    if (!sameHexDigest(digest, target.sha256))
      return Error::verification("body does not match the pinned digest", Mismatch::kDigest);
    if (sealed == nullptr) return file_.commit(unflushed);
    if (Error e = file_.seal(); !e.ok()) return e;
    *sealed = std::move(file_);
    return {};
  }

  // Hands what was staged from `source` to `partial`, to be taken up
  // under `validator`: every byte handed in written and hashed. False,
  // leaving it to be discarded, when there is nothing to keep or a byte may
  // be out of place.
  bool keep(const TargetBuild& target, std::string_view source, std::string validator,
            PartialDownload* partial) {
    if (!sink_ || !sink_->finish().ok() || received_ == 0 || received_ >= size_) return false;
    if (expect_from_ != 0 && expect_from_ != received_) return false;
    partial->sha256 = target.sha256;
    partial->size = size_;
    partial->source = std::string(source);
    partial->validator = std::move(validator);
    partial->bytes = received_;
    partial->file = std::move(file_);
    partial->hash = std::move(hash_);
    return true;
  }

 private:
  Error startSink() {
    sink_.emplace(&file_, &hash_);
    return sink_->start();
  }

  std::string filepath_;
  std::uint64_t size_ = 0;
  Sha256 hash_;
  StagedFile file_;
  std::optional<BodySink> sink_;
  const ProgressFn* progress_ = nullptr;
  std::uint64_t received_ = 0;
  // Where the rest is to start while the response has not placed it; 0
  // once it has, and for a whole body.
  std::uint64_t expect_from_ = 0;
  bool answered_ = false;
};

namespace {

// The validator to take a response up by: its ETag where strong and the
// body came as it is, else its Last-Modified (an ETag of a coded body names
// the coded bytes, which no range of the build matches); empty for none.
std::string validatorOf(const FetchResponse& r) {
  if (!r.coded && isRangeValidator(r.etag)) return r.etag;
  return isRangeValidator(r.last_modified) ? r.last_modified : std::string();
}

}  // namespace

// A patch on its way: the old bytes it decodes against (borrowed), its
// bytes hashed and decoded as they come, and the build they decode to,
// staged. Takes each piece of the patch's body as a receiver. Never moves
// once made: the decoder and the sink point into it.
struct PartialPatch::State : BodyReceiver {
  std::string sha256;  // the patch's digest and size, and the build's digest
  std::uint64_t size = 0;
  std::string target_sha256;
  const char* old = nullptr;
  size_t old_size = 0;
  std::string source;     // the address its bytes came from
  std::string validator;  // that response's, sent back to it as If-Range
  Staging staging;
  Sha256 hash;
  PatchDecoder decoder;
  std::uint64_t bytes = 0;               // taken in: hashed and decoded
  std::uint64_t expect_from = 0;         // where the answer must start; 0 once placed
  const ProgressFn* progress = nullptr;  // borrowed for one transfer

  // The patch's state from byte 0 into *out.
  static Error make(const Patch& patch, const char* old, size_t old_size, const std::string& filepath,
                    const TargetBuild& target, std::unique_ptr<State>* out) {
    auto st = std::make_unique<State>();
    st->sha256 = patch.sha256;
    st->size = patch.size;
    st->target_sha256 = target.sha256;
    st->old = old;
    st->old_size = old_size;
    if (Error e = st->staging.begin(filepath, target); !e.ok()) return e;
    if (Error e = Sha256::begin(&st->hash); !e.ok()) return e;
    if (Error e = PatchDecoder::begin(patch.format, old, old_size, target.size, &st->staging, &st->decoder);
        !e.ok())
      return e;
    *out = std::move(st);
    return {};
  }

  bool fits(const Patch& patch, const TargetBuild& target) const {
    return bytes > 0 && bytes < size && size == patch.size && sameHexDigest(sha256, patch.sha256) &&
           sameHexDigest(target_sha256, target.sha256);
  }

  Error begin(const FetchResponse& r) override {
    if (expect_from == 0) return {};
    if (isRestFrom(r, expect_from, size)) {
      expect_from = 0;
      return {};
    }
    return Error::verification("answered " + std::to_string(r.status) +
                                   " without the rest of the patch from byte " + std::to_string(expect_from),
                               Mismatch::kRange);
  }

  Error receive(const char* data, size_t n) override {
    if (n > size - bytes) return Error::verification("patch longer than its size", Mismatch::kLong);
    if (Error e = hash.update(data, n); !e.ok()) return e;
    if (Error e = decoder.add(data, n); !e.ok()) return e;
    bytes += n;
    if (progress != nullptr && *progress) (*progress)(bytes);
    return {};
  }
};

PartialPatch::PartialPatch() = default;
PartialPatch::~PartialPatch() = default;
PartialPatch::PartialPatch(PartialPatch&&) noexcept = default;
PartialPatch& PartialPatch::operator=(PartialPatch&&) noexcept = default;

std::uint64_t PartialPatch::bytes() const { return state ? state->bytes : 0; }

bool PartialPatch::fits(const Patch& patch, const TargetBuild& target) const {
  return state && state->fits(patch, target);
}

Error downloadFile(std::string_view url, const std::string& filepath, const TargetBuild& target,
                   const TransferLimits& limits) {
  return downloadBuild(url, filepath, target, limits, DownloadOptions{});
}

bool PartialDownload::fits(const TargetBuild& target) const {
  return bytes > 0 && bytes < target.size && size == target.size && sameHexDigest(sha256, target.sha256);
}

bool PartialDownload::resumableAt(const TargetBuild& target, std::string_view address) const {
  return fits(target) && (address != source || isRangeValidator(validator));
}

namespace {

// One transfer of downloadBuild's; sets *again when its answer held no rest
// it could place, so that the build is to be fetched whole from byte 0.
Error transfer(std::string_view url, const std::string& filepath, const TargetBuild& target,
               const TransferLimits& limits, const DownloadOptions& options, bool* again,
               std::chrono::seconds* hold) {
  PartialDownload* partial = options.partial;
  // Released in reverse on every way out: the staging, then, inside
  // fetch, the response.
  Staging staging;
  Error err;
  FetchRequest request;
  request.headers = options.headers;
  std::string validator;
  const bool resuming = partial != nullptr && partial->resumableAt(target, url);
  if (resuming) {
    request.range_from = partial->bytes;
    // A validator is the host's that gave it: elsewhere the size and the
    // digest are the proof.
    if (partial->source == url) validator = partial->validator;
    request.if_range = validator;
    if (options.resumed) options.resumed(partial->bytes);
    err = staging.resume(filepath, partial);
  } else {
    if (partial != nullptr) *partial = PartialDownload{};
    err = staging.begin(filepath, target);
  }
  if (!err.ok()) return err;
  staging.reportTo(&options.progress);
  FetchResponse response;
  FetchBounds bounds = FetchBounds::forBody(target.size);
  bounds.cancel = options.cancel;
  err = fetch(url, limits, bounds, request, &staging, &response);
  *hold = holdOf(response);
  // Answered, but with no rest it could place.
  *again = resuming && (err.kind() == ErrorKind::kVerification || (err.ok() && !staging.placed()));
  if (*again) return err;
  if (err.ok()) {
    err = staging.commit(target, options.sealed, options.unflushed);
  } else if (partial != nullptr && err.kind() == ErrorKind::kHttpClient) {
    // Broken off: what came is kept when its place is sure, with the
    // validator of the response it came from.
    if (staging.answered()) validator = validatorOf(response);
    const bool body = !staging.answered() || response.status == 200 || response.status == 206;
    if (body) (void)staging.keep(target, url, std::move(validator), partial);
  }
  return failedWith(url, response, std::move(err));
}

}  // namespace

Error downloadBuild(std::string_view url, const std::string& filepath, const TargetBuild& target,
                    const TransferLimits& limits, const DownloadOptions& options,
                    std::chrono::seconds* hold) {
  bool again = false;
  std::chrono::seconds asked{-1};
  Error err = transfer(url, filepath, target, limits, options, &again, &asked);
  // The whole build, from byte 0, in this same call: `partial` is empty now.
  if (again) err = transfer(url, filepath, target, limits, options, &again, &asked);
  if (hold != nullptr) *hold = asked;
  return err;
}

namespace {

// One transfer of the patch in `st` from `url`: the rest where it has
// bytes already. On success the build is put in place (or sealed).
Error patchTransfer(std::string_view url, PartialPatch::State* st, const TargetBuild& target,
                    const TransferLimits& limits, const DownloadOptions& options,
                    std::chrono::seconds* hold) {
  FetchRequest request;
  request.headers = options.headers;
  if (st->bytes > 0) {
    request.range_from = st->bytes;
    // A validator is the host's that gave it: elsewhere the size and the
    // digests are the proof.
    if (st->source == url) request.if_range = st->validator;
    st->expect_from = st->bytes;
    if (options.resumed) options.resumed(st->bytes);
  }
  st->progress = &options.progress;
  FetchResponse response;
  FetchBounds bounds = FetchBounds::forBody(st->size - st->bytes);
  bounds.cancel = options.cancel;
  Error err = fetch(url, limits, bounds, request, st, &response);
  st->progress = nullptr;
  *hold = holdOf(response);
  if (err.kind() == ErrorKind::kHttpClient && st->expect_from == 0 &&
      (response.status == 0 || response.status == 200 || response.status == 206)) {
    // Broken off where its place is sure: kept, under this answer's
    // validator, for a later call.
    st->source = std::string(url);
    if (response.status != 0) st->validator = validatorOf(response);
  }
  if (!err.ok()) return failedWith(url, response, std::move(err));
  if (st->bytes != st->size)
    return failedWith(url, response, Error::verification("patch shorter than its size", Mismatch::kShort));
  const std::string patch_digest = st->hash.finishHex();
  if (patch_digest.empty())
    return Error::crypto("SHA-256 of the patch", 0, "the digest could not be finished");
  if (!sameHexDigest(patch_digest, st->sha256))
    return failedWith(url, response,
                      Error::verification("patch does not match its digest", Mismatch::kDigest));
  if (err = st->decoder.finish(); !err.ok()) return err;
  return st->staging.commit(target, options.sealed, options.unflushed);
}

}  // namespace

Error downloadPatched(std::string_view url, const Patch& patch, const char* old, size_t old_size,
                      const std::string& filepath, const TargetBuild& target, const TransferLimits& limits,
                      const DownloadOptions& options, std::chrono::seconds* hold) {
  std::chrono::seconds asked{-1};
  PartialPatch* kept = options.partial_patch;
  std::unique_ptr<PartialPatch::State> st;
  const bool resuming = kept != nullptr && kept->fits(patch, target) && kept->state->old == old &&
                        kept->state->old_size == old_size &&
                        (kept->state->source != url || isRangeValidator(kept->state->validator));
  Error err;
  if (resuming) {
    st = std::move(kept->state);
  } else {
    if (kept != nullptr) kept->state.reset();
    err = PartialPatch::State::make(patch, old, old_size, filepath, target, &st);
  }
  if (err.ok()) err = patchTransfer(url, st.get(), target, limits, options, &asked);
  // Answered, but not with the rest, or with bytes that do not add up:
  // the patch once more, whole, from byte 0.
  if (resuming && err.kind() == ErrorKind::kVerification) {
    st.reset();
    err = PartialPatch::State::make(patch, old, old_size, filepath, target, &st);
    if (err.ok()) err = patchTransfer(url, st.get(), target, limits, options, &asked);
  }
  if (hold != nullptr) *hold = asked;
  if (!err.ok() && err.kind() == ErrorKind::kHttpClient && kept != nullptr && st && st->fits(patch, target) &&
      !st->source.empty())
    kept->state = std::move(st);
  return err;
}

}  // namespace quillmarsh
