#include "updater/download.hpp"

#include <cstdint>

#include "quillmarsh/updater.hpp"
#include "updater/fetch.hpp"
#include "updater/patch.hpp"
#include "updater/replace.hpp"
#include "updater/sha256.hpp"
#include "updater/sink.hpp"

namespace quillmarsh {
namespace {

// Hands each piece of the body to the workers that hash and write it.
class SinkReceiver : public BodyReceiver {
 public:
  explicit SinkReceiver(BodySink* sink) : sink_(sink) {}
  Error receive(const char* data, size_t n) override { return sink_->add(data, n); }

 private:
  BodySink* sink_;
};

// Hashes each piece of a patch and hands it to the decoder.
class PatchReceiver : public BodyReceiver {
 public:
  PatchReceiver(Sha256* hash, PatchDecoder* decoder) : hash_(hash), decoder_(decoder) {}
  Error receive(const char* data, size_t n) override {
    if (Error e = hash_->update(data, n); !e.ok()) return e;
    return decoder_->add(data, n);
  }

 private:
  Sha256* hash_;
  PatchDecoder* decoder_;
};

// Makes the staged bytes the file's once they are exactly the target:
// `got` bytes long and of its digest; otherwise leaves it to be discarded.
Error commitIfExact(std::uint64_t got, Sha256* hash, const TargetBuild& target, StagedFile* file) {
  if (got != target.size) return Error::verification("body shorter than the pinned size", Mismatch::kShort);
  const std::string digest = hash->finishHex();
  if (digest.empty()) return Error::crypto("SHA-256 of the body", 0, "the digest could not be finished");
  if (!sameHexDigest(digest, target.sha256_hex))
    return Error::verification("body does not match the pinned digest", Mismatch::kDigest);
  return file->commit();
}

}  // namespace

Error downloadFile(std::string_view url, const std::string& filepath, const TargetBuild& target,
                   const TransferLimits& limits) {
  return downloadBuild(url, filepath, target, limits, nullptr);
}

Error downloadBuild(std::string_view url, const std::string& filepath, const TargetBuild& target,
                    const TransferLimits& limits, const std::atomic<bool>* cancel) {
  if (target.size == 0 || target.sha256_hex.size() != 64) {
    return Error::refused("no digest and size pinned for the target build");
  }
  Error err;
  Sha256 hash;
  if (err = Sha256::begin(&hash); !err.ok()) return err;

  // Acquired in this order and released in reverse on every way out: the
  // staged file (removed unless committed), the workers, then, inside
  // fetch, the response.
  StagedFile file;
  if (err = StagedFile::create(filepath, &file); !err.ok()) return err;
  BodySink sink(&file, &hash);
  if (err = sink.start(); !err.ok()) return err;
  SinkReceiver receiver(&sink);
  FetchResponse response;
  FetchBounds bounds = FetchBounds::forBody(target.size);
  bounds.cancel = cancel;
  if (err = fetch(url, limits, bounds, {}, &receiver, &response); !err.ok()) return err;

  if (err = sink.finish(); !err.ok()) return err;
  return commitIfExact(response.body_bytes, &hash, target, &file);
}

Error downloadPatched(const Patch& patch, const char* old, size_t old_size, const std::string& filepath,
                      const TargetBuild& target, const TransferLimits& limits,
                      const std::atomic<bool>* cancel) {
  if (target.size == 0 || target.sha256_hex.size() != 64) {
    return Error::refused("no digest and size pinned for the target build");
  }
  Error err;
  Sha256 hash;
  Sha256 patch_hash;
  if (err = Sha256::begin(&hash); !err.ok()) return err;
  if (err = Sha256::begin(&patch_hash); !err.ok()) return err;

  // As downloadBuild's, with the decoder between the response and the
  // workers: released in reverse on every way out.
  StagedFile file;
  if (err = StagedFile::create(filepath, &file); !err.ok()) return err;
  BodySink sink(&file, &hash);
  if (err = sink.start(); !err.ok()) return err;
  SinkReceiver output(&sink);
  PatchDecoder decoder;
  if (err = PatchDecoder::begin(old, old_size, target.size, &output, &decoder); !err.ok()) return err;
  PatchReceiver receiver(&patch_hash, &decoder);
  FetchResponse response;
  FetchBounds bounds = FetchBounds::forBody(patch.size);
  bounds.cancel = cancel;
  if (err = fetch(patch.url, limits, bounds, {}, &receiver, &response); !err.ok()) return err;

  if (response.body_bytes != patch.size)
    return Error::verification("patch shorter than its size", Mismatch::kShort);
  const std::string patch_digest = patch_hash.finishHex();
  if (patch_digest.empty())
    return Error::crypto("SHA-256 of the patch", 0, "the digest could not be finished");
  if (!sameHexDigest(patch_digest, patch.sha256))
    return Error::verification("patch does not match its digest", Mismatch::kDigest);
  if (err = decoder.finish(); !err.ok()) return err;
  if (err = sink.finish(); !err.ok()) return err;
  return commitIfExact(decoder.produced(), &hash, target, &file);
}

}  // namespace quillmarsh
