#include "updater/transfer/intake.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "updater/install/replace.hpp"
#include "updater/transfer/patch.hpp"
#include "updater/transfer/sink.hpp"
#include "updater/trust/sha256.hpp"

namespace quillmarsh {
namespace {

// A build staged beside the target: the staged file (removed unless
// committed or handed over) and the workers that hash and write into it,
// acquired in this order and released in reverse on every way out. A
// receiver too, for a patch decoder's output. Never moves once begun: the
// sink points into it.
class StagedBuild final : public Intake, public BodyReceiver {
 public:
  Error open(const std::string& filepath, const TargetBuild& target, Flush flush) {
    if (target.size == 0 || target.sha256.size() != 64)
      return Error::refused("no digest and size pinned for the target build");
    target_ = target;
    if (Error e = Sha256::begin(&hash_); !e.ok()) return e;
    if (Error e = StagedFile::create(filepath, &file_, currentEnv(), flush); !e.ok()) return e;
    return resume();
  }

  Error add(const char* data, size_t n) override {
    if (n > target_.size - received_)
      return Error::verification("body longer than the pinned size", Mismatch::kLong);
    if (Error e = sink_->add(data, n); !e.ok()) return e;
    received_ += n;
    return {};
  }

  Error receive(const char* data, size_t n) override { return add(data, n); }

  Error settle() override {
    if (!sink_) return {};
    Error e = sink_->finish();
    sink_.reset();
    return e;
  }

  Error resume() override {
    sink_.emplace(&file_, &hash_);
    return sink_->start();
  }

  Error finish(StagedFile* sealed, Error* unflushed) override {
    if (Error e = settle(); !e.ok()) return e;
    if (received_ != target_.size)
      return Error::verification("body shorter than the pinned size", Mismatch::kShort);
    const std::string digest = hash_.finishHex();
    if (digest.empty()) return Error::crypto("SHA-256 of the body", 0, "the digest could not be finished");
    if (!sameHexDigest(digest, target_.sha256))
      return Error::verification("body does not match the pinned digest", Mismatch::kDigest);
    if (sealed == nullptr) return file_.commit(unflushed);
    if (Error e = file_.seal(); !e.ok()) return e;
    *sealed = std::move(file_);
    return {};
  }

 private:
  TargetBuild target_;
  Sha256 hash_;
  StagedFile file_;
  std::optional<BodySink> sink_;
  std::uint64_t received_ = 0;
};

// A patch on its way: its bytes hashed and decoded as they come into the
// build, staged. Never moves once begun: the decoder points into it.
class DecodedPatch final : public Intake {
 public:
  Error open(const Patch& patch, const char* old, size_t old_size, const std::string& filepath,
             const TargetBuild& target, Flush flush) {
    sha256_ = patch.sha256;
    if (Error e = build_.open(filepath, target, flush); !e.ok()) return e;
    if (Error e = Sha256::begin(&hash_); !e.ok()) return e;
    return PatchDecoder::begin(patch.format, old, old_size, target.size, &build_, &decoder_);
  }

  Error add(const char* data, size_t n) override {
    if (Error e = hash_.update(data, n); !e.ok()) return e;
    return decoder_.add(data, n);
  }

  Error settle() override { return build_.settle(); }
  Error resume() override { return build_.resume(); }

  Error finish(StagedFile* sealed, Error* unflushed) override {
    const std::string digest = hash_.finishHex();
    if (digest.empty()) return Error::crypto("SHA-256 of the patch", 0, "the digest could not be finished");
    if (!sameHexDigest(digest, sha256_))
      return Error::verification("patch does not match its digest", Mismatch::kDigest);
    if (Error e = decoder_.finish(); !e.ok()) return e;
    return build_.finish(sealed, unflushed);
  }

 private:
  std::string sha256_;
  StagedBuild build_;
  Sha256 hash_;
  PatchDecoder decoder_;
};

}  // namespace

Error stageBuild(const std::string& filepath, const TargetBuild& target, std::unique_ptr<Intake>* out,
                 Flush flush) {
  auto build = std::make_unique<StagedBuild>();
  if (Error e = build->open(filepath, target, flush); !e.ok()) return e;
  *out = std::move(build);
  return {};
}

Error decodePatch(const Patch& patch, const char* old, size_t old_size, const std::string& filepath,
                  const TargetBuild& target, std::unique_ptr<Intake>* out, Flush flush) {
  auto decoded = std::make_unique<DecodedPatch>();
  if (Error e = decoded->open(patch, old, old_size, filepath, target, flush); !e.ok()) return e;
  *out = std::move(decoded);
  return {};
}

}  // namespace quillmarsh
