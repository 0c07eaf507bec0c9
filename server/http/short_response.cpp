/*
 * Makes refusals and the quoted text the log shows for a body.
 */
#include "server/http/short_response.h"

#include "base/quoted.h"

namespace update_server {

ShortResponse ShortResponse::refusal(int status, const std::string& reason) {
  return {status, "text/plain; charset=utf-8", reason + "\n"};
}

std::string ShortResponse::note() const {
  std::string note;
  append_note(note);
  return note;
}

void ShortResponse::append_note(std::string& out) const {
  std::string_view text = body;
  // At most one line feed goes: "busy\n" is logged as "busy", and a body without one is quoted
  // whole.
  if (text.ends_with('\n'))
    text.remove_suffix(1);
  shared::append_quoted(out, text);
}

}  // namespace update_server
