#include "updater/transfer/transfer.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "updater/net/fetch.hpp"
#include "updater/trust/sha256.hpp"

namespace quillmarsh {
namespace {

// Whether `r` is the rest of a body of `size` bytes from byte `from`, as
// it is: a 206 in the identity coding whose Content-Range says exactly that.
bool isRestFrom(const FetchResponse& r, std::uint64_t from, std::uint64_t size) {
  const auto at = [](std::uint64_t n) { return static_cast<std::int64_t>(n); };
  return r.status == 206 && !r.coded && r.range_first == at(from) && r.range_last == at(size - 1) &&
         r.range_total == at(size);
}

// The validator to take a response up by: its ETag where strong and the
// body came as it is, else its Last-Modified (an ETag of a coded body names
// the coded bytes, which no range of the build matches); empty for none.
std::string validatorOf(const FetchResponse& r) {
  if (!r.coded && isRangeValidator(r.etag)) return r.etag;
  return isRangeValidator(r.last_modified) ? r.last_modified : std::string();
}

}  // namespace

bool BodyKey::sameAs(const BodyKey& other) const {
  return size == other.size && sameHexDigest(sha256, other.sha256) &&
         sameHexDigest(build_sha256, other.build_sha256) && base == other.base &&
         base_size == other.base_size;
}

// The body's bytes as they come: placed (the whole body, or the rest where
// it was asked for) and handed to the intake. What is kept between runs is
// the key, the intake and where its bytes came from.
struct Transfer::State : BodyReceiver {
  BodyKey key;
  std::unique_ptr<Intake> intake;  // null: nothing taken
  std::uint64_t bytes = 0;         // handed to the intake
  std::string source;              // the address they came from
  std::string validator;           // its response's, sent back to it as If-Range; empty: none

  // One fetch's, borrowed for it.
  const MakeIntake* make = nullptr;
  const ProgressFn* progress = nullptr;
  std::uint64_t expect_from = 0;  // where the answer must start; 0 once placed, and for a whole body
  bool answered = false;

  Error begin(const FetchResponse& r) override {
    answered = true;
    if (expect_from == 0) return {};
    if (isRestFrom(r, expect_from, key.size)) {
      expect_from = 0;  // the rest, where it belongs
      return {};
    }
    if (r.status == 200) {
      // The whole body once more: from byte 0, into an intake of its own.
      expect_from = 0;
      intake.reset();
      bytes = 0;
      return (*make)(&intake);
    }
    return Error::verification("answered " + std::to_string(r.status) + " without the rest of the " +
                                   key.noun + " from byte " + std::to_string(expect_from),
                               Mismatch::kRange);
  }

  Error receive(const char* data, size_t n) override {
    if (n > key.size - bytes)
      return Error::verification(std::string(key.noun) + " longer than the pinned size", Mismatch::kLong);
    if (Error e = intake->add(data, n); !e.ok()) return e;
    bytes += n;
    if (progress != nullptr && *progress) (*progress)(bytes);
    return {};
  }

  // One fetch of `url`; sets *again when its answer held no rest it could
  // place, so that the body is to be fetched whole from byte 0.
  Error once(Transport& transport, std::string_view url, const BodyKey& want, const MakeIntake& make_intake,
             const TransferLimits& limits, const TransferOptions& options, bool resuming, bool* again,
             std::chrono::seconds* hold) {
    FetchRequest request;
    request.headers = options.headers;
    // A validator is the host's that gave it: elsewhere the size and the
    // digest are the proof.
    std::string sent;
    Error err;
    if (resuming) {
      if (source == url) sent = validator;
      request.range_from = bytes;
      request.if_range = sent;
      expect_from = bytes;
      if (options.resumed) options.resumed(bytes);
      err = intake->resume();
    } else {
      reset();
      key = want;
      err = make_intake(&intake);
    }
    if (!err.ok()) {
      reset();
      return err;
    }
    make = &make_intake;
    progress = &options.progress;
    answered = false;
    FetchResponse response;
    FetchBounds bounds = FetchBounds::forBody(key.size);
    bounds.cancel = options.cancel;
    err = transport.get(url, limits, bounds, request, this, &response);
    make = nullptr;
    progress = nullptr;
    *hold = holdOf(response);
    // Answered, but with no rest it could place.
    *again = resuming && (err.kind() == ErrorKind::kVerification || (err.ok() && expect_from != 0));
    if (*again) {
      reset();
      return err;
    }
    if (err.ok()) {
      err = bytes != key.size ? Error::verification(std::string(key.noun) + " shorter than the pinned size",
                                                    Mismatch::kShort)
                              : intake->finish(options.sealed, options.unflushed);
      reset();
    } else if (!keep(err, response, url, std::move(sent))) {
      reset();
    }
    return failedWith(url, response, std::move(err));
  }

  // Keeps what came when the transfer broke off with its place sure, under
  // the validator of the response it came from; false when it may not.
  bool keep(const Error& err, const FetchResponse& response, std::string_view url, std::string sent) {
    if (err.kind() != ErrorKind::kHttpClient || !intake) return false;
    if (answered && response.status != 200 && response.status != 206) return false;
    if (bytes == 0 || bytes >= key.size || !intake->settle().ok()) return false;
    source = std::string(url);
    validator = answered ? validatorOf(response) : std::move(sent);
    return true;
  }

  void reset() {
    intake.reset();
    bytes = 0;
    source.clear();
    validator.clear();
    expect_from = 0;
  }
};

Transfer::Transfer() : state_(std::make_unique<State>()) {}
Transfer::~Transfer() = default;
Transfer::Transfer(Transfer&&) noexcept = default;
Transfer& Transfer::operator=(Transfer&&) noexcept = default;

std::uint64_t Transfer::bytes() const { return state_ && state_->intake ? state_->bytes : 0; }

bool Transfer::holds(const BodyKey& key) const {
  return state_ && state_->intake && state_->bytes > 0 && state_->bytes < key.size && state_->key.sameAs(key);
}

bool Transfer::resumableAt(const BodyKey& key, std::string_view address) const {
  return holds(key) && (address != state_->source || isRangeValidator(state_->validator));
}

void Transfer::drop() {
  if (state_) state_->reset();
}

Error Transfer::run(Transport& transport, std::string_view url, const BodyKey& key, const MakeIntake& make,
                    const TransferLimits& limits, const TransferOptions& options,
                    std::chrono::seconds* hold) {
  if (!state_) state_ = std::make_unique<State>();
  if (key.size == 0 || key.sha256.size() != 64)
    return Error::refused(key.base == nullptr ? "no digest and size pinned for the target build"
                                              : "no digest and size pinned for the patch");
  std::chrono::seconds asked{-1};
  bool again = false;
  Error err = state_->once(transport, url, key, make, limits, options, resumableAt(key, url), &again, &asked);
  // The whole body, from byte 0, in this same call: nothing is kept now.
  if (again) err = state_->once(transport, url, key, make, limits, options, false, &again, &asked);
  if (hold != nullptr) *hold = asked;
  return err;
}

}  // namespace quillmarsh
