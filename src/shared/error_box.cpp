#include "shared/error_box.h"

#include "base/system.h"
#include "platform/message_box.h"
#include "platform/progress_window.h"

namespace shared {

void fail_with_box(std::string_view title, std::string_view text) {
  // A box beside a download's window would look as if the download still went on.
  platform::take_away_progress_window();
  platform::show_message_box(title, text, platform::IconType::Error);
  sys::exit_process(-1);
}

}  // namespace shared
