#include "shared/error_box.h"

#include "platform/message_box.h"
#include "shared/system.h"

namespace shared {

void fail_with_box(std::string_view title, std::string_view text) {
  platform::show_message_box(title, text, platform::IconType::Error);
  sys::exit_process(-1);
}

}  // namespace shared
