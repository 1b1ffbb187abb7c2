#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "quillmarsh/error.hpp"

namespace quillmarsh {

// An incremental SHA-256 over bytes as they arrive. The digest comes from
// the system's own library, chosen when CMake configures the build:
// CommonCrypto on macOS (sha256_commoncrypto.cpp), OpenSSL's libcrypto,
// loaded on first use, elsewhere (sha256_openssl.cpp). Owns its state;
// move-only; one thread at a time.
class Sha256 {
 public:
  Sha256() = default;
  Sha256(Sha256&&) noexcept = default;
  Sha256& operator=(Sha256&&) noexcept = default;
  ~Sha256() = default;

  // Prepares *out for a new digest. Fails when the library cannot be loaded
  // or the state cannot be set up.
  static Error begin(Sha256* out);

  // Adds `n` bytes. Fails only on a library fault.
  Error update(const void* data, size_t n);

  // Ends the digest and returns it as 64 lowercase hex digits; empty on a
  // library fault. The object must be begun again before further use.
  std::string finishHex();

 private:
  struct State;  // the backend's own
  // Out of line in the backend, where State is complete.
  struct StateFree {
    void operator()(State* state) const;
  };
  std::unique_ptr<State, StateFree> state_;
};

// SHA-256(`bytes`) as 64 lowercase hex digits into *out, for a text held
// whole (a key's DER, a path). Fails, *out unchanged, when the library
// cannot be loaded or the digest fails. Any thread.
Error sha256Hex(std::string_view bytes, std::string* out);

// SHA-256(`bytes`) as its 32 bytes into *out, as sha256Hex otherwise.
Error sha256Bytes(std::string_view bytes, std::string* out);

// True when the two hex digests are the same, in either case; never
// for an empty one.
bool sameHexDigest(std::string_view a, std::string_view b);

// True when `s` is a SHA-256 digest as text: 64 hex digits, either case.
bool isSha256Hex(std::string_view s);

// The first eight bytes of SHA-256(`text`), as a big-endian number, into
// *out: a stable hash of the text, spread evenly. False when the digest
// cannot be had. Any thread.
bool digestPrefix(std::string_view text, std::uint64_t* out);

}  // namespace quillmarsh
