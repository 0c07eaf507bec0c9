#include "base/quoted.h"

#include "base/byte_run.h"

#include <utf8proc.h>

#include <cstdint>
#include <cstdio>

namespace shared {
namespace {

// One step of UTF-8 decoding. An invalid step covers the maximal prefix of a well-formed
// sequence (at least one byte), so a truncated sequence counts as one error.
struct Utf8Step {
  char32_t code_point = 0;
  std::size_t length = 1;
  bool valid = false;
};

bool in_range(unsigned char byte, unsigned char low, unsigned char high) {
  return byte >= low && byte <= high;
}

Utf8Step decode_step(std::string_view bytes, std::size_t at) {
  const auto lead = static_cast<unsigned char>(bytes[at]);
  if (lead < 0x80)
    return {lead, 1, true};

  std::size_t length;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  char32_t code_point;
  if (in_range(lead, 0xC2, 0xDF)) {
    length = 2;
    code_point = lead & 0x1F;
  } else if (in_range(lead, 0xE0, 0xEF)) {
    length = 3;
    code_point = lead & 0x0F;
    if (lead == 0xE0)
      low = 0xA0;
    if (lead == 0xED)
      high = 0x9F;
  } else if (in_range(lead, 0xF0, 0xF4)) {
    length = 4;
    code_point = lead & 0x07;
    if (lead == 0xF0)
      low = 0x90;
    if (lead == 0xF4)
      high = 0x8F;
  } else {
    return {};
  }

  std::size_t read = 1;
  for (; read < length; ++read) {
    if (at + read >= bytes.size())
      return {0, read, false};
    const auto byte = static_cast<unsigned char>(bytes[at + read]);
    const bool fits = read == 1 ? in_range(byte, low, high) : in_range(byte, 0x80, 0xBF);
    if (!fits)
      return {0, read, false};
    code_point = (code_point << 6) | (byte & 0x3F);
  }
  return {code_point, length, true};
}

bool needs_unicode_escape(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
    return true;
  // Printable ASCII, what most texts are made of, without a look-up: none of it is escaped.
  if (c < 0x7F)
    return false;
  const auto cp = static_cast<utf8proc_int32_t>(c);
  if (utf8proc_get_property(cp)->boundclass == UTF8PROC_BOUNDCLASS_EXTEND)
    return true;
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return true;
    case UTF8PROC_CATEGORY_ZS:
      return c != U' ';
    default:
      return false;
  }
}

// Appends the quoted form of the text's leading printable ASCII, quotes and backslashes
// escaped as they come, and returns how much of the text that was; it is written straight into
// out's bytes. A JSON text in a log line is full of quotes. At most a piece of the text is taken
// at a time, so that the room made for it stays small beside what it fills, however often
// other characters cut the text.
std::size_t append_printable(std::string& out, std::string_view text) {
  text = text.substr(0, 128);
  const std::size_t start = out.size();
  // An escape doubles a byte, and a run's last word may be written past the run's end.
  out.resize(start + 2 * text.size() + sizeof(std::uint64_t));
  char* written = out.data() + start;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t run = copy_run<NonAscii::Ends, '"', '\'', '\\'>(text.substr(at), written);
    written += run;
    at += run;
    if (at == text.size())
      break;
    const char next = text[at];
    if (next != '"' && next != '\'' && next != '\\')
      break;
    *written++ = '\\';
    *written++ = next;
    ++at;
  }
  out.resize(static_cast<std::size_t>(written - out.data()));
  return at;
}

}  // namespace

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_quoted(out, text);
  return out;
}

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t at = 0; at < text.size();) {
    if (const std::size_t printable = append_printable(out, text.substr(at)); printable > 0) {
      at += printable;
      continue;
    }
    const Utf8Step step = decode_step(text, at);
    if (!step.valid) {
      for (std::size_t i = 0; i < step.length; ++i) {
        const auto byte = static_cast<unsigned char>(text[at + i]);
        out += "\\x";
        out += "0123456789ABCDEF"[byte >> 4];
        out += "0123456789ABCDEF"[byte & 0xF];
      }
      at += step.length;
      continue;
    }
    switch (step.code_point) {
      case U'\t':
        out += "\\t";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\r':
        out += "\\r";
        break;
      default:
        if (needs_unicode_escape(step.code_point)) {
          char escape[16];
          std::snprintf(escape, sizeof escape, "\\u{%x}", static_cast<unsigned>(step.code_point));
          out += escape;
        } else {
          out.append(text.substr(at, step.length));
        }
    }
    at += step.length;
  }
  out += '"';
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    const Utf8Step step = decode_step(bytes, at);
    if (step.valid) {
      out.append(bytes.substr(at, step.length));
    } else {
      out += "\xEF\xBF\xBD";
    }
    at += step.length;
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    const Utf8Step step = decode_step(bytes, at);
    if (!step.valid)
      return false;
    at += step.length;
  }
  return true;
}

}  // namespace shared
