// bsdiff's BSDIFF40 patches, applied with the system's libbz2, loaded when
// the first such patch is applied. The layout, as the `bsdiff` command
// writes it: "BSDIFF40", then three 8-byte numbers (the control block's
// length, the difference block's, the new build's size), then the three
// bzip2 blocks: control, difference and extra, the last running to the
// patch's end. The control block is a list of triples (x, y, z): add x
// bytes of the difference block to x bytes of the old build from where it
// stands; copy y bytes of the extra block; move in the old build by z.
// Every number is 8 bytes, little-endian, sign and magnitude.
#include <bzlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <string>

#include "base/libs.hpp"
#include "config/library_config.hpp"
#include "updater/transfer/patch.hpp"

namespace quillmarsh {
namespace {

struct Bz2Api {
  decltype(&::BZ2_bzDecompressInit) init;
  decltype(&::BZ2_bzDecompress) decompress;
  decltype(&::BZ2_bzDecompressEnd) end;
};

// Loads libbz2 once per process. Any thread may call it. Returns null and
// sets *err on failure; a later call tries again.
const Bz2Api* loadBz2(Error* err) {
  return loadOnce<Bz2Api>(
      [](Bz2Api* got) {
        Library l(build::kBz2Libraries);
        l.resolve(&got->init, "BZ2_bzDecompressInit");
        l.resolve(&got->decompress, "BZ2_bzDecompress");
        l.resolve(&got->end, "BZ2_bzDecompressEnd");
        return l.error();
      },
      err);
}

constexpr char kBsdiffMagic[8] = {'B', 'S', 'D', 'I', 'F', 'F', '4', '0'};
constexpr size_t kBsdiffHeader = 32;
// No length, size or move is larger; sums of two stay in range.
constexpr std::int64_t kMaxNumber = std::int64_t{1} << 62;
// Triples in a row that write nothing: a real patch has one at most.
constexpr int kMaxIdleTriples = 64;
constexpr size_t kChunk = size_t{64} * 1024;

// The 8-byte number at `p` into *out; false when it is out of range.
bool number(const unsigned char* p, std::int64_t* out) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  const bool negative = (v >> 63) != 0;
  v &= ~(std::uint64_t{1} << 63);
  if (v > static_cast<std::uint64_t>(kMaxNumber)) return false;
  *out = negative ? -static_cast<std::int64_t>(v) : static_cast<std::int64_t>(v);
  return true;
}

// One bzip2 block of the patch, decoded as it is read. Borrows the bytes.
class Block {
 public:
  Block() = default;
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  ~Block() {
    if (open_) (void)api_->end(&s_);
  }

  Error open(const Bz2Api* api, const char* data, size_t n, const char* name) {
    api_ = api;
    name_ = name;
    if (n > UINT_MAX) return patchRefused(std::string("the ") + name + " block is too large");
    const int rc = api->init(&s_, 0, 0);
    if (rc == BZ_MEM_ERROR) return Error::outOfMemory("bzip2's decoder");
    if (rc != BZ_OK) return patchRefused(std::string("bzip2 would not start: ") + std::to_string(rc));
    open_ = true;
    // bzip2 reads its input and never writes it.
    s_.next_in = const_cast<char*>(data);
    s_.avail_in = static_cast<unsigned>(n);
    return {};
  }

  // Exactly `n` (at most kChunk) bytes into `out`.
  Error read(char* out, size_t n) {
    s_.next_out = out;
    s_.avail_out = static_cast<unsigned>(n);
    while (s_.avail_out > 0) {
      if (ended_) return patchRefused(std::string("the ") + name_ + " block ends early");
      if (Error e = step(); !e.ok()) return e;
    }
    return {};
  }

  // Reads on to the block's end, its checks with it: a block must hold
  // exactly what the triples use.
  Error end() {
    char spare = 0;
    while (!ended_) {
      s_.next_out = &spare;
      s_.avail_out = 1;
      if (Error e = step(); !e.ok()) return e;
      if (s_.avail_out == 0)
        return patchRefused(std::string("the ") + name_ + " block holds bytes no triple uses");
    }
    return {};
  }

 private:
  // One call of bzip2's decoder towards the output it was given.
  Error step() {
    const unsigned in_before = s_.avail_in;
    const unsigned out_before = s_.avail_out;
    const int rc = api_->decompress(&s_);
    if (rc == BZ_STREAM_END) {
      ended_ = true;
    } else if (rc == BZ_MEM_ERROR) {
      return Error::outOfMemory("bzip2's decoder");
    } else if (rc != BZ_OK) {
      return patchRefused(std::string("the ") + name_ + " block is not bzip2 (" + std::to_string(rc) + ")");
    } else if (s_.avail_in == in_before && s_.avail_out == out_before) {
      return patchRefused(std::string("the ") + name_ + " block is cut short");
    }
    return {};
  }

  const Bz2Api* api_ = nullptr;
  const char* name_ = "";
  bz_stream s_{};
  bool open_ = false;
  bool ended_ = false;
};

class BsdiffDecoder final : public PatchDecoder::Format {
 public:
  BsdiffDecoder(const Bz2Api* api, const char* old, size_t old_size, std::uint64_t max_output,
                BodyReceiver* receiver)
      : api_(api), old_(old), old_size_(old_size), max_output_(max_output), receiver_(receiver) {}

  Error add(const char* data, size_t n) override {
    if (n > cap() - patch_.size())
      return patchRefused("a bsdiff patch over " + std::to_string(cap()) + " bytes");
    try {
      patch_.append(data, n);
    } catch (const std::bad_alloc&) {
      return Error::outOfMemory("the bsdiff patch");
    }
    return {};
  }

  Error finish() override {
    const auto* p = reinterpret_cast<const unsigned char*>(patch_.data());
    std::int64_t control = 0;
    std::int64_t difference = 0;
    std::int64_t new_size = 0;
    if (patch_.size() < kBsdiffHeader || std::memcmp(p, kBsdiffMagic, sizeof kBsdiffMagic) != 0)
      return patchRefused("not a BSDIFF40 patch");
    if (!number(p + 8, &control) || !number(p + 16, &difference) || !number(p + 24, &new_size) ||
        control < 0 || difference < 0 || new_size < 0 ||
        static_cast<std::uint64_t>(control) + static_cast<std::uint64_t>(difference) >
            patch_.size() - kBsdiffHeader)
      return patchRefused("a BSDIFF40 header whose lengths do not fit the patch");
    if (static_cast<std::uint64_t>(new_size) > max_output_)
      return Error::verification("patch: its output passes the build's size", Mismatch::kLong);
    const char* at = patch_.data() + kBsdiffHeader;
    const auto c = static_cast<size_t>(control);
    const auto d = static_cast<size_t>(difference);
    Block controls;
    Block differences;
    Block extra;
    if (Error e = controls.open(api_, at, c, "control"); !e.ok()) return e;
    if (Error e = differences.open(api_, at + c, d, "difference"); !e.ok()) return e;
    if (Error e = extra.open(api_, at + c + d, patch_.size() - kBsdiffHeader - c - d, "extra"); !e.ok())
      return e;
    std::unique_ptr<char[]> chunk(new (std::nothrow) char[kChunk]);
    if (!chunk) return Error::outOfMemory("the bsdiff decoder's buffer");
    const auto old_size = static_cast<std::int64_t>(old_size_);
    std::int64_t new_pos = 0;
    std::int64_t old_pos = 0;
    int idle = 0;
    while (new_pos < new_size) {
      unsigned char triple[24];
      std::int64_t x = 0;
      std::int64_t y = 0;
      std::int64_t z = 0;
      if (Error e = controls.read(reinterpret_cast<char*>(triple), sizeof triple); !e.ok()) return e;
      if (!number(triple, &x) || !number(triple + 8, &y) || !number(triple + 16, &z) || x < 0 || y < 0)
        return patchRefused("a control triple out of range");
      if (x > new_size - new_pos || y > new_size - new_pos - x)
        return patchRefused("a control triple that writes past the new build's end");
      if (x > 0 && (old_pos < 0 || old_pos > old_size || x > old_size - old_pos))
        return patchRefused("a control triple that reads outside the old build");
      idle = x + y == 0 ? idle + 1 : 0;
      if (idle > kMaxIdleTriples) return patchRefused("control triples that write nothing");
      for (std::int64_t done = 0; done < x;) {
        const size_t n = static_cast<size_t>(std::min<std::int64_t>(x - done, kChunk));
        if (Error e = differences.read(chunk.get(), n); !e.ok()) return e;
        const char* from = old_ + old_pos + done;
        for (size_t i = 0; i < n; ++i)
          chunk[i] =
              static_cast<char>(static_cast<unsigned char>(chunk[i]) + static_cast<unsigned char>(from[i]));
        if (Error e = emit(chunk.get(), n); !e.ok()) return e;
        done += static_cast<std::int64_t>(n);
      }
      for (std::int64_t done = 0; done < y;) {
        const size_t n = static_cast<size_t>(std::min<std::int64_t>(y - done, kChunk));
        if (Error e = extra.read(chunk.get(), n); !e.ok()) return e;
        if (Error e = emit(chunk.get(), n); !e.ok()) return e;
        done += static_cast<std::int64_t>(n);
      }
      new_pos += x + y;
      old_pos += x + z;
      if (old_pos < -kMaxNumber || old_pos > kMaxNumber)
        return patchRefused("a control triple that moves outside the old build");
    }
    for (Block* b : {&controls, &differences, &extra}) {
      if (Error e = b->end(); !e.ok()) return e;
    }
    return {};
  }

  std::uint64_t produced() const override { return produced_; }

 private:
  // The most the patch may be: bounded by the build it gives, too.
  std::uint64_t cap() const { return std::min(kMaxBsdiffPatch, max_output_); }

  Error emit(const char* data, size_t n) {
    produced_ += n;
    return receiver_->receive(data, n);
  }

  const Bz2Api* api_;
  const char* old_;
  size_t old_size_;
  std::uint64_t max_output_;
  BodyReceiver* receiver_;
  std::string patch_;
  std::uint64_t produced_ = 0;
};

}  // namespace

// Read by tools/publish from a build it makes patches from: this build
// applies bsdiff's.
constexpr char kBsdiffFormatMark[] = "quillmarsh-patch-format:bsdiff;";

bool bsdiffPatchesSupported() {
  // A read the compiler may not drop keeps the linker from dropping the mark.
  (void)*static_cast<const volatile char*>(kBsdiffFormatMark);
  return true;
}

Error beginBsdiffPatch(const char* old, size_t old_size, std::uint64_t max_output, BodyReceiver* receiver,
                       std::unique_ptr<PatchDecoder::Format>* out) {
  Error err;
  const Bz2Api* api = loadBz2(&err);
  if (api == nullptr) return err;
  std::unique_ptr<BsdiffDecoder> decoder(new (std::nothrow)
                                             BsdiffDecoder(api, old, old_size, max_output, receiver));
  if (!decoder) return Error::outOfMemory("the bsdiff decoder");
  *out = std::move(decoder);
  return {};
}

}  // namespace quillmarsh
