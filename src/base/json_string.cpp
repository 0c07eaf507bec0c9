/*
 * Appends text to the output in alternating steps: a run that needs no escape, then the one byte
 * that ended it, escaped.
 */
#include "base/json_string.h"

#include "base/byte_run.h"

namespace shared {
namespace {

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
  for (std::size_t at = 0; at < text.size(); ++at) {
    const std::size_t run = run_before_stop<NonAscii::Continues, '"', '\\'>(text.substr(at));
    out.append(text.substr(at, run));
    at += run;
    if (at == text.size())
      break;
    // The loop's ++at then steps past this byte.
    write_escape(out, text[at]);
  }
  out += '"';
}

}  // namespace shared
