/*
 * Hashes three inputs whose digests are well known in chunks of several sizes, and checks that the
 * hex result does not depend on how the input was split.
 */
#include "updater/trust/sha256.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quillmarsh {
namespace {

TEST(Sha256Test, MatchesKnownDigestsWhateverTheChunking) {
  struct Case {
    std::string input;
    const char* hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    // The last size is larger than the input, which then goes in whole; the empty input gets no
    // update call, just begin and finishHex.
    for (size_t chunk : {size_t{1}, size_t{63}, size_t{4096}, c.input.size() + 1}) {
      if (chunk == 1 && c.input.size() > 10000) continue;
      Sha256 h;
      ASSERT_TRUE(Sha256::begin(&h).ok());
      for (size_t i = 0; i < c.input.size(); i += chunk) {
        ASSERT_TRUE(h.update(c.input.data() + i, std::min(chunk, c.input.size() - i)).ok());
      }
      EXPECT_EQ(h.finishHex(), c.hex) << c.input.size() << " bytes in chunks of " << chunk;
    }
  }
}

}  // namespace
}  // namespace quillmarsh
