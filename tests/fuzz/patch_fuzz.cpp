// A patch as a server could send it, decoded against a fixed old build in
// pieces whose sizes the input's first byte chooses: no more comes out
// than the cap, what produced() says is what was handed on, and a patch
// that ends cleanly was made of whole frames.
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "updater/patch.hpp"

namespace {

// Counts what comes out, and keeps nothing.
class Count : public quillmarsh::BodyReceiver {
 public:
  quillmarsh::Error receive(const char*, size_t n) override {
    bytes += n;
    return {};
  }
  std::uint64_t bytes = 0;
};

// The old build the seeds were made against (tests/fuzz/make_corpus.py).
const std::string& oldBuild() {
  static const std::string old = [] {
    std::string s;
    for (unsigned i = 0; s.size() < 64 * 1024; ++i) s += "old build line " + std::to_string(i * 7919 % 1000) + "\n";
    return s;
  }();
  return old;
}

constexpr std::uint64_t kCap = 256 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 64;
  const char* patch = reinterpret_cast<const char*>(data + 1);
  const size_t n = size - 1;
  Count out;
  quillmarsh::PatchDecoder decoder;
  quillmarsh::Error e = quillmarsh::PatchDecoder::begin(oldBuild().data(), oldBuild().size(), kCap, &out, &decoder);
  if (!e.ok()) __builtin_trap();  // libzstd is there wherever the fuzzers run
  for (size_t at = 0; e.ok() && at < n; at += piece) e = decoder.add(patch + at, piece < n - at ? piece : n - at);
  if (e.ok()) e = decoder.finish();
  if (out.bytes > kCap || out.bytes != decoder.produced()) __builtin_trap();
  if (!e.ok() && e.kind() != quillmarsh::ErrorKind::kVerification) __builtin_trap();
  return 0;
}
