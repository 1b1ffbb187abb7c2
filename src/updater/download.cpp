#include "updater/download.hpp"

#include <cstdint>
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
// file beside the target (removed unless committed) and the workers that
// hash and write into it, acquired in this order and released in reverse
// on every way out. Takes each piece of the body as a receiver. One thread.
class Staging : public BodyReceiver {
 public:
  // Checks the pins, then stages beside `filepath` and starts the workers.
  Error begin(const std::string& filepath, const TargetBuild& target) {
    if (target.size == 0 || target.sha256.size() != 64) {
      return Error::refused("no digest and size pinned for the target build");
    }
    if (Error e = Sha256::begin(&hash_); !e.ok()) return e;
    if (Error e = StagedFile::create(filepath, &file_); !e.ok()) return e;
    sink_.emplace(&file_, &hash_);
    return sink_->start();
  }

  Error receive(const char* data, size_t n) override {
    if (Error e = sink_->add(data, n); !e.ok()) return e;
    received_ += n;
    if (progress_ != nullptr && *progress_) (*progress_)(received_);
    return {};
  }

  // Hears the bytes handed in (null: nobody); borrowed.
  void reportTo(const ProgressFn* progress) { progress_ = progress; }

  // Once `got` bytes were handed in, makes them the file's when they are
  // exactly the target, its size and its digest (or, with `sealed` set,
  // seals them and hands them over); otherwise leaves them to be discarded.
  Error commit(std::uint64_t got, const TargetBuild& target, StagedFile* sealed) {
    if (Error e = sink_->finish(); !e.ok()) return e;
    if (got != target.size) return Error::verification("body shorter than the pinned size", Mismatch::kShort);
    const std::string digest = hash_.finishHex();
    if (digest.empty()) return Error::crypto("SHA-256 of the body", 0, "the digest could not be finished");
    if (!sameHexDigest(digest, target.sha256))
      return Error::verification("body does not match the pinned digest", Mismatch::kDigest);
    if (sealed == nullptr) return file_.commit();
    if (Error e = file_.seal(); !e.ok()) return e;
    *sealed = std::move(file_);
    return {};
  }

 private:
  Sha256 hash_;
  StagedFile file_;
  std::optional<BodySink> sink_;
  const ProgressFn* progress_ = nullptr;
  std::uint64_t received_ = 0;
};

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
  return downloadBuild(url, filepath, target, limits, nullptr);
}

Error downloadBuild(std::string_view url, const std::string& filepath, const TargetBuild& target,
                    const TransferLimits& limits, const std::atomic<bool>* cancel, StagedFile* sealed,
                    const ProgressFn& progress, const RequestHeaders* headers) {
  // Released in reverse on every way out: the staging, then, inside
  // fetch, the response.
  Staging staging;
  Error err;
  if (err = staging.begin(filepath, target); !err.ok()) return err;
  staging.reportTo(&progress);
  FetchResponse response;
  FetchBounds bounds = FetchBounds::forBody(target.size);
  bounds.cancel = cancel;
  err = fetch(url, limits, bounds, {}, &staging, &response, headers);
  if (err.ok()) err = staging.commit(response.body_bytes, target, sealed);
  return failedWith(url, response, std::move(err));
}

Error downloadPatched(const Patch& patch, const char* old, size_t old_size, const std::string& filepath,
                      const TargetBuild& target, const TransferLimits& limits,
                      const std::atomic<bool>* cancel, StagedFile* sealed, const ProgressFn& progress,
                      const RequestHeaders* headers) {
  // As downloadBuild's, with the decoder between the response and the
  // staging.
  Staging staging;
  Error err;
  if (err = staging.begin(filepath, target); !err.ok()) return err;
  Sha256 patch_hash;
  if (err = Sha256::begin(&patch_hash); !err.ok()) return err;
  PatchDecoder decoder;
  if (err = PatchDecoder::begin(old, old_size, target.size, &staging, &decoder); !err.ok()) return err;
  PatchReceiver receiver(&patch_hash, &decoder, progress);
  FetchResponse response;
  FetchBounds bounds = FetchBounds::forBody(patch.size);
  bounds.cancel = cancel;
  if (err = fetch(patch.url, limits, bounds, {}, &receiver, &response, headers); !err.ok())
    return failedWith(patch.url, response, std::move(err));
  if (response.body_bytes != patch.size)
    return failedWith(patch.url, response,
                      Error::verification("patch shorter than its size", Mismatch::kShort));
  const std::string patch_digest = patch_hash.finishHex();
  if (patch_digest.empty())
    return Error::crypto("SHA-256 of the patch", 0, "the digest could not be finished");
  if (!sameHexDigest(patch_digest, patch.sha256))
    return failedWith(patch.url, response,
                      Error::verification("patch does not match its digest", Mismatch::kDigest));
  if (err = decoder.finish(); !err.ok()) return err;
  return staging.commit(decoder.produced(), target, sealed);
}

}  // namespace quillmarsh
