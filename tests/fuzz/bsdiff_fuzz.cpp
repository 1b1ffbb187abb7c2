// A bsdiff patch as a server could send it, its digest taken as matched,
// applied against a fixed old build: no more comes out than the cap, what
// produced() says is what was handed on, and every failure is a
// verification failure, however the header, the blocks or the control
// triples lie.
//
// An input whose first byte is even is the patch as it is. bzip2 checks
// each block's CRC, so mutations of one rarely reach the triples; an odd
// first byte therefore makes the patch from what follows: the new size (8
// bytes), the raw control and difference blocks' lengths (4 bytes each),
// then the three raw blocks, each compressed here as bsdiff does.
#include <bzlib.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.hpp"
#include "updater/transfer/patch.hpp"

namespace {

constexpr std::uint64_t kCap = 256 * 1024;

std::string compressed(const std::uint8_t* data, size_t n) {
  std::string out(n + n / 100 + 600, '\0');
  auto got = static_cast<unsigned>(out.size());
  if (BZ2_bzBuffToBuffCompress(out.data(), &got, const_cast<char*>(reinterpret_cast<const char*>(data)),
                               static_cast<unsigned>(n), 1, 0, 0) != BZ_OK)
    __builtin_trap();
  out.resize(got);
  return out;
}

void putNumber(std::uint64_t v, std::string* out) {
  for (int i = 0; i < 8; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The patch that a composing input describes; empty when it is too short.
std::string composed(const std::uint8_t* data, size_t size) {
  if (size < 16) return {};
  const auto little = [data](size_t at, int n) {
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | data[at + i];
    return v;
  };
  const std::uint64_t new_size = little(0, 8) % (2 * kCap);
  size_t control = little(8, 4);
  size_t difference = little(12, 4);
  data += 16;
  size -= 16;
  control = control < size ? control : size;
  difference = difference < size - control ? difference : size - control;
  const std::string c = compressed(data, control);
  const std::string d = compressed(data + control, difference);
  const std::string e = compressed(data + control + difference, size - control - difference);
  std::string patch = "BSDIFF40";
  putNumber(c.size(), &patch);
  putNumber(d.size(), &patch);
  putNumber(new_size, &patch);
  return patch + c + d + e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string patch = (data[0] & 1) != 0
                                ? composed(data + 1, size - 1)
                                : std::string(reinterpret_cast<const char*>(data + 1), size - 1);
  qmfuzz::CountBytes out;
  quillmarsh::PatchDecoder decoder;
  quillmarsh::Error e =
      quillmarsh::PatchDecoder::begin(quillmarsh::PatchFormat::kBsdiff, qmfuzz::patchOldBuild().data(),
                                      qmfuzz::patchOldBuild().size(), kCap, &out, &decoder);
  if (!e.ok()) __builtin_trap();  // libbz2 is there wherever the fuzzers run
  e = decoder.add(patch.data(), patch.size());
  if (e.ok()) e = decoder.finish();
  if (out.bytes > kCap || out.bytes != decoder.produced()) __builtin_trap();
  if (!e.ok() && e.kind() != quillmarsh::ErrorKind::kVerification) __builtin_trap();
  return 0;
}
