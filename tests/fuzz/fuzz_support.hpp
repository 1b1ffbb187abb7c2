#pragma once

// What the fuzz targets share: the pinned keys of the envelope target, read
// once from the files that $QUILLMARSH_FUZZ_KEYS names (':'-separated PEM
// files), as scripts/fuzz makes them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "updater/net/fetch.hpp"
#include "updater/trust/signature.hpp"

namespace qmfuzz {

// The keys, parsed and prepared; empty when none are named. Aborts when a
// named file is not a P-256 public key, since every run would be wasted.
const std::vector<quillmarsh::PublicKey>& pinnedKeys();

// Counts what a patch decoder hands on, and keeps nothing.
class CountBytes : public quillmarsh::BodyReceiver {
 public:
  quillmarsh::Error receive(const char*, size_t n) override {
    bytes += n;
    return {};
  }
  std::uint64_t bytes = 0;
};

// The old build that the patch targets decode against, which
// tests/fuzz/make_corpus.py made their seeds from.
const std::string& patchOldBuild();

// The input as text.
inline std::string_view text(const std::uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input cut in two at its first newline (the second part empty when
// there is none).
inline std::pair<std::string_view, std::string_view> split(std::string_view in) {
  const size_t nl = in.find('\n');
  if (nl == std::string_view::npos) return {in, {}};
  return {in.substr(0, nl), in.substr(nl + 1)};
}

}  // namespace qmfuzz
