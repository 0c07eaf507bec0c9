/*
 * Builds the body by appending fixed JSON pieces around the values, straight into the caller's
 * string, with no document tree between; texts go through write_json_string and numbers through
 * write_number.
 */
#include "server/check/response_json.h"

#include <charconv>

#include "base/json_string.h"

namespace update_server {
namespace {

void write_number(std::string& out, std::uint64_t number) {
  // Twenty digits hold the largest 64-bit number, 18446744073709551615, so to_chars has room; it
  // writes no terminator.
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
  out.append(digits, end);
}

}  // namespace

void write_update_response(std::string& out, const shared::UpdateResponse& answer) {
  out += R"({"url":)";
  shared::write_json_string(out, answer.url);
  out += R"(,"len":)";
  write_number(out, answer.len);
  if (answer.patch) {
    out += R"(,"patch":{"url":)";
    shared::write_json_string(out, answer.patch->url);
    out += R"(,"len":)";
    write_number(out, answer.patch->len);
    out += R"(,"from":)";
    shared::write_json_string(out, answer.patch->from);
    out += R"(,"sha1":)";
    shared::write_json_string(out, answer.patch->sha1);
    out += '}';
  }
  out += '}';
}

}  // namespace update_server
