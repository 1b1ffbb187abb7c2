#pragma once

#include <string>
#include <string_view>

namespace quillmarsh {

// Decodes standard base64 (RFC 4648 section 4: A-Z a-z 0-9 + /, padded with
// "=" to a multiple of four) into *out. Strict: no white space, no other
// alphabet, no missing or extra padding, and the bits that padding leaves
// over must be zero, so that each byte string has exactly one encoding.
// Returns false, with *out cleared, for anything else. Any thread.
bool decodeBase64(std::string_view text, std::string* out);

}  // namespace quillmarsh
