#include "updater/download.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "quillmarsh/updater.hpp"
#include "updater/fetch.hpp"
#include "updater/patch.hpp"
#include "updater/replace.hpp"
#include "updater/sha256.hpp"
#include "updater/sink.hpp"

namespace quillmarsh {
namespace {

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
    const auto at = [](std::uint64_t n) { return static_cast<std::int64_t>(n); };
    if (r.status == 206 && !r.coded && r.range_first == at(expect_from_) && r.range_last == at(size_ - 1) &&
        r.range_total == at(size_)) {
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
  // them over); otherwise leaves them to be discarded.
  Error commit(const TargetBuild& target, StagedFile* sealed) {
    if (Error e = sink_->finish(); !e.ok()) return e;
    if (received_ != target.size)
      return Error::verification("body shorter than the pinned size", Mismatch::kShort);
    const std::string digest = hash_.finishHex();
    if (digest.empty()) return Error::crypto("SHA-256 of the body", 0, "the digest could not be finished");
    if (!sameHexDigest(digest, target.sha256))
      return Error::verification("body does not match the pinned digest", Mismatch::kDigest);
    if (sealed == nullptr) return file_.commit();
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

// The validator to take a response up by: its ETag where strong and the
// body came as it is, else its Last-Modified (an ETag of a coded body names
// the coded bytes, which no range of the build matches); empty for none.
std::string validatorOf(const FetchResponse& r) {
  if (!r.coded && isRangeValidator(r.etag)) return r.etag;
  return isRangeValidator(r.last_modified) ? r.last_modified : std::string();
}

// Hashes each piece of a patch and hands it to the decoder.
class PatchReceiver : public BodyReceiver {
 public:
  PatchReceiver(Sha256* hash, PatchDecoder* decoder, const ProgressFn& progress)
      : hash_(hash), decoder_(decoder), progress_(progress) {}
  Error receive(const char* data, size_t n) override {
    if (Error e = hash_->update(data, n); !e.ok()) return e;
    if (Error e = decoder_->add(data, n); !e.ok()) return e;
    received_ += n;
    if (progress_) progress_(received_);
    return {};
  }

 private:
  Sha256* hash_;
  PatchDecoder* decoder_;
  const ProgressFn& progress_;
  std::uint64_t received_ = 0;
};

}  // namespace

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
    err = staging.commit(target, options.sealed);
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

Error downloadPatched(std::string_view url, const Patch& patch, const char* old, size_t old_size,
                      const std::string& filepath, const TargetBuild& target, const TransferLimits& limits,
                      const DownloadOptions& options, std::chrono::seconds* hold) {
  if (hold != nullptr) *hold = std::chrono::seconds(-1);
  // As downloadBuild's, with the decoder between the response and the
  // staging.
  Staging staging;
  Error err;
  if (err = staging.begin(filepath, target); !err.ok()) return err;
  Sha256 patch_hash;
  if (err = Sha256::begin(&patch_hash); !err.ok()) return err;
  PatchDecoder decoder;
  if (err = PatchDecoder::begin(old, old_size, target.size, &staging, &decoder); !err.ok()) return err;
  PatchReceiver receiver(&patch_hash, &decoder, options.progress);
  FetchResponse response;
  FetchBounds bounds = FetchBounds::forBody(patch.size);
  bounds.cancel = options.cancel;
  FetchRequest request;
  request.headers = options.headers;
  err = fetch(url, limits, bounds, request, &receiver, &response);
  if (hold != nullptr) *hold = holdOf(response);
  if (!err.ok()) return failedWith(url, response, std::move(err));
  if (response.body_bytes != patch.size)
    return failedWith(url, response, Error::verification("patch shorter than its size", Mismatch::kShort));
  const std::string patch_digest = patch_hash.finishHex();
  if (patch_digest.empty())
    return Error::crypto("SHA-256 of the patch", 0, "the digest could not be finished");
  if (!sameHexDigest(patch_digest, patch.sha256))
    return failedWith(url, response,
                      Error::verification("patch does not match its digest", Mismatch::kDigest));
  if (err = decoder.finish(); !err.ok()) return err;
  return staging.commit(target, options.sealed);
}

}  // namespace quillmarsh
