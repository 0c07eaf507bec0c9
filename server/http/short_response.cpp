#include "server/http/short_response.h"

#include <string_view>

#include "base/quoted.h"

namespace update_server {

ShortResponse ShortResponse::refusal(int status, const std::string& reason) {
  return {status, "text/plain; charset=utf-8", reason + "\n"};
}

std::string ShortResponse::note() const {
  std::string_view text = body;
  if (text.ends_with('\n'))
    text.remove_suffix(1);
  return shared::quoted(text);
}

}  // namespace update_server
