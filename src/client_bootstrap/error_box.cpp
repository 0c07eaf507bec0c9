#include "client_bootstrap/error_box.h"

#include "base/system.h"
#include "platform/message_box.h"
#include "platform/progress_window.h"

namespace client_bootstrap {

void fail_with_box(const PlayerMessage& message) {
  // A box beside a download's window would look as if the download still went on.
  platform::take_away_progress_window();
  platform::show_message_box(message.title, message.text, platform::IconType::Error);
  shared::sys::exit_process(message.exit_status);
}

}  // namespace client_bootstrap
