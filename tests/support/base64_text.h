#pragma once

#include <string>

namespace test_support {

/// The standard base64 form of the bytes, with padding.
std::string encode_base64(const std::string& bytes);
/// The bytes of base64 text that is known to be valid.
std::string decode_base64(const std::string& text);

}  // namespace test_support
