// Patches decoded with the system's libzstd, loaded when the first patch
// is applied, so that a process that never updates never maps it. Only
// zstd's stable interface is used: a library of another version serves.
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "base/libs.hpp"
#include "config/library_config.hpp"
#include "updater/transfer/patch.hpp"

namespace quillmarsh {
namespace {

struct ZstdApi {
  decltype(&::ZSTD_createDCtx) create_dctx;
  decltype(&::ZSTD_freeDCtx) free_dctx;
  decltype(&::ZSTD_DCtx_setParameter) set_parameter;
  decltype(&::ZSTD_DCtx_reset) reset;
  decltype(&::ZSTD_DCtx_refPrefix) ref_prefix;
  decltype(&::ZSTD_decompressStream) decompress_stream;
  decltype(&::ZSTD_DStreamOutSize) out_size;
  decltype(&::ZSTD_getFrameContentSize) frame_content_size;
  decltype(&::ZSTD_isError) is_error;
  decltype(&::ZSTD_getErrorName) error_name;
};

// Loads libzstd once per process. Any thread may call it. Returns null and
// sets *err on failure; a later call tries again. The table stays valid
// for the life of the process.
const ZstdApi* loadZstd(Error* err) {
  return loadOnce<ZstdApi>(
      [](ZstdApi* got) {
        Library l(build::kZstdLibraries);
        l.resolve(&got->create_dctx, "ZSTD_createDCtx");
        l.resolve(&got->free_dctx, "ZSTD_freeDCtx");
        l.resolve(&got->set_parameter, "ZSTD_DCtx_setParameter");
        l.resolve(&got->reset, "ZSTD_DCtx_reset");
        l.resolve(&got->ref_prefix, "ZSTD_DCtx_refPrefix");
        l.resolve(&got->decompress_stream, "ZSTD_decompressStream");
        l.resolve(&got->out_size, "ZSTD_DStreamOutSize");
        l.resolve(&got->frame_content_size, "ZSTD_getFrameContentSize");
        l.resolve(&got->is_error, "ZSTD_isError");
        l.resolve(&got->error_name, "ZSTD_getErrorName");
        return l.error();
      },
      err);
}

struct DCtxFree {
  decltype(&::ZSTD_freeDCtx) free;
  void operator()(ZSTD_DCtx* d) const { (void)free(d); }
};

// A zstd frame's header (RFC 8878, 3.1.1.1): the magic number, the
// descriptor byte, then a window byte unless the frame is one segment, a
// dictionary ID and the content size, each of the length the descriptor
// gives. 18 bytes at most.
constexpr unsigned char kMagic[4] = {0x28, 0xB5, 0x2F, 0xFD};
constexpr size_t kMaxHeader = 18;

// The header's whole length, from its first five bytes.
size_t headerLength(const unsigned char* h) {
  static constexpr size_t kDictionaryId[] = {0, 1, 2, 4};
  static constexpr size_t kContentSize[] = {0, 2, 4, 8};
  const unsigned descriptor = h[4];
  const bool single_segment = ((descriptor >> 5) & 1) != 0;
  const unsigned size_flag = descriptor >> 6;
  const size_t content = size_flag == 0 && single_segment ? 1 : kContentSize[size_flag];
  return 5 + (single_segment ? 0 : 1) + kDictionaryId[descriptor & 3] + content;
}

// A frame may reach back this far: 2 GiB, zstd's most on a 64-bit system,
// so that a frame may use the whole of any old build. What decoding it
// takes is bounded by its content size, not by its window.
constexpr int kWindowLogMax = 31;

Error refusePatch(const std::string& what) { return patchRefused(what); }

struct ZstdDecoder final : PatchDecoder::Format {
  const ZstdApi* api = nullptr;
  std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx;
  const char* old = nullptr;
  size_t old_size = 0;
  std::uint64_t max_output = 0;
  BodyReceiver* receiver = nullptr;
  std::unique_ptr<char[]> out;
  size_t out_size = 0;
  // Between frames, the next one's header as it comes.
  unsigned char header[kMaxHeader] = {};
  size_t header_len = 0;
  bool in_frame = false;
  std::uint64_t frames = 0;
  std::uint64_t produced_bytes = 0;

  // Judges the header gathered, then starts its frame with the old build
  // as its prefix and feeds it the header.
  Error startFrame() {
    if (std::memcmp(header, kMagic, sizeof kMagic) != 0) return refusePatch("not a zstd frame");
    const unsigned long long size = api->frame_content_size(header, header_len);
    if (size == ZSTD_CONTENTSIZE_ERROR) return refusePatch("a frame header that is not valid");
    if (size == ZSTD_CONTENTSIZE_UNKNOWN) return refusePatch("a frame that does not declare its size");
    if (size > kMaxPatchFrame)
      return refusePatch("a frame of " + std::to_string(size) + " bytes, over the cap of " +
                         std::to_string(kMaxPatchFrame));
    // The prefix serves one frame: each is given it afresh.
    size_t rc = api->reset(dctx.get(), ZSTD_reset_session_only);
    if (!api->is_error(rc)) rc = api->ref_prefix(dctx.get(), old, old_size);
    if (api->is_error(rc)) return refusePatch(std::string("reference the old build: ") + api->error_name(rc));
    in_frame = true;
    size_t used = 0;
    const size_t n = header_len;
    header_len = 0;
    return decode(reinterpret_cast<const char*>(header), n, &used);
  }

  // Decodes from `data` until it is used up or the frame ends; *used says
  // how much of it the frame took.
  Error decode(const char* data, size_t n, size_t* used) {
    ZSTD_inBuffer in{data, n, 0};
    for (;;) {
      ZSTD_outBuffer o{out.get(), out_size, 0};
      const size_t rc = api->decompress_stream(dctx.get(), &o, &in);
      if (api->is_error(rc)) return refusePatch(api->error_name(rc));
      if (o.pos > 0) {
        if (o.pos > max_output - produced_bytes)
          return Error::verification("patch: its output passes the build's size", Mismatch::kLong);
        produced_bytes += o.pos;
        if (Error e = receiver->receive(out.get(), o.pos); !e.ok()) return e;
      }
      if (rc == 0) {  // the frame is decoded and flushed
        in_frame = false;
        ++frames;
        break;
      }
      if (in.pos == in.size && o.pos < o.size) break;  // all taken, nothing held back
    }
    *used = in.pos;
    return {};
  }

  Error add(const char* data, size_t n) override {
    while (n > 0) {
      if (in_frame) {
        size_t used = 0;
        if (Error e = decode(data, n, &used); !e.ok()) return e;
        data += used;
        n -= used;
        continue;
      }
      const size_t need = header_len < 5 ? 5 : headerLength(header);
      const size_t take = std::min(n, need - header_len);
      std::memcpy(header + header_len, data, take);
      header_len += take;
      data += take;
      n -= take;
      if (header_len >= 5 && header_len == headerLength(header)) {
        if (Error e = startFrame(); !e.ok()) return e;
      }
    }
    return {};
  }
  Error finish() override {
    if (in_frame || header_len > 0) return refusePatch("it ends inside a frame");
    if (frames == 0) return refusePatch("no frame");
    return {};
  }

  std::uint64_t produced() const override { return produced_bytes; }
};

}  // namespace

// Read by tools/publish from a build it makes patches from: this build
// applies zstd's.
constexpr char kZstdFormatMark[] = "quillmarsh-patch-format:zstd;";

bool zstdPatchesSupported() {
  // A read the compiler may not drop keeps the linker from dropping the mark.
  (void)*static_cast<const volatile char*>(kZstdFormatMark);
  return true;
}

Error beginZstdPatch(const char* old, size_t old_size, std::uint64_t max_output, BodyReceiver* receiver,
                     std::unique_ptr<PatchDecoder::Format>* out) {
  Error err;
  const ZstdApi* api = loadZstd(&err);
  if (api == nullptr) return err;
  std::unique_ptr<ZstdDecoder> impl(new (std::nothrow) ZstdDecoder);
  if (!impl) return Error::outOfMemory("the patch decoder");
  impl->api = api;
  impl->dctx = std::unique_ptr<ZSTD_DCtx, DCtxFree>(api->create_dctx(), DCtxFree{api->free_dctx});
  if (!impl->dctx) return Error::outOfMemory("the patch decoder's context");
  const size_t rc = api->set_parameter(impl->dctx.get(), ZSTD_d_windowLogMax, kWindowLogMax);
  if (api->is_error(rc)) return refusePatch(std::string("set the window: ") + api->error_name(rc));
  impl->out_size = api->out_size();
  impl->out.reset(new (std::nothrow) char[impl->out_size]);
  if (!impl->out) return Error::outOfMemory("the patch decoder's buffer");
  impl->old = old;
  impl->old_size = old_size;
  impl->max_output = max_output;
  impl->receiver = receiver;
  *out = std::move(impl);
  return {};
}

}  // namespace quillmarsh
