#include "base/json_string.h"

#include <algorithm>

namespace shared {
namespace {

bool needs_escape(char byte) {
  return byte == '"' || byte == '\\' || static_cast<unsigned char>(byte) < 0x20;
}

void write_escape(std::string& out, char byte) {
  switch (byte) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\r':
      out += "\\r";
      return;
    default: {
      const auto code = static_cast<unsigned char>(byte);
      const char escape[] = {
          '\\', 'u', '0', '0', "0123456789abcdef"[code >> 4], "0123456789abcdef"[code & 0xF]};
      out.append(escape, sizeof escape);
    }
  }
}

}  // namespace

void write_json_string(std::string& out, std::string_view text) {
  out += '"';
  // Copy the runs between escapes whole; most texts have no escape at all.
  auto run = text.begin();
  while (true) {
    const auto special = std::find_if(run, text.end(), needs_escape);
    out.append(run, special);
    if (special == text.end())
      break;
    write_escape(out, *special);
    run = special + 1;
  }
  out += '"';
}

}  // namespace shared
