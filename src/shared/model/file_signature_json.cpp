/*
 * Appends a FileSignature to a string as JSON, leaving the quoting of its two texts to
 * write_json_string and writing the length as a plain decimal number.
 */
#include "shared/model/file_signature_json.h"

#include <charconv>
#include <limits>

#include "base/json_string.h"

namespace shared::model {

void write_json(std::string& out, const FileSignature& signature) {
  out += "{\"path\":";
  write_json_string(out, signature.path);
  out += ",\"hash\":";
  write_json_string(out, signature.hash);
  out += ",\"len\":";
  // digits10 is 19 for 64 bits, but the largest value, 18446744073709551615, has 20 digits, hence
  // the + 1. to_chars therefore always fits, and it writes no terminator, so the text is appended
  // by its end pointer.
  char digits[std::numeric_limits<std::uint64_t>::digits10 + 1];
  const auto end = std::to_chars(digits, digits + sizeof digits, signature.len).ptr;
  out.append(digits, end);
  out += '}';
}

}  // namespace shared::model
