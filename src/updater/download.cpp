#include "updater/download.hpp"

#include <cstdint>

#include "quillmarsh/updater.hpp"
#include "updater/fetch.hpp"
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

// The digest as computed (lowercase) against the pinned one, in either case.
bool sameHex(std::string_view lower, std::string_view pinned) {
  if (lower.size() != pinned.size()) return false;
  for (size_t i = 0; i < lower.size(); ++i) {
    const char c =
        pinned[i] >= 'A' && pinned[i] <= 'F' ? static_cast<char>(pinned[i] - 'A' + 'a') : pinned[i];
    if (c != lower[i]) return false;
  }
  return true;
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
  if (response.body_bytes != target.size)
    return Error::verification("body shorter than the pinned size", Mismatch::kShort);
  const std::string digest = hash.finishHex();
  if (digest.empty()) return Error::crypto("SHA-256 of the body", 0, "the digest could not be finished");
  if (!sameHex(digest, target.sha256_hex))
    return Error::verification("body does not match the pinned digest", Mismatch::kDigest);
  return file.commit();
}

}  // namespace quillmarsh
