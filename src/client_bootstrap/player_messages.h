#pragma once

#include <string>
#include <string_view>

#include "shared/update/download_bootstrap.h"
#include "shared/update/download_texts.h"
#include "shared/update/update_failure.h"

namespace client_bootstrap {

/// What a player is shown of a failure: the message box's title and text, and the exit status
/// that follows once the box is closed.
struct PlayerMessage {
  std::string_view title;
  std::string text;
  int exit_status;
};

/// The message for a failure of the update procedure. An unexpected failure names the calling
/// thread, the detail and the failure point, as every fatal failure does.
PlayerMessage player_message(const shared::UpdateFailure& failure);

/// What the player reads while the update procedure downloads for the caller: the line on
/// standard output and the progress window's title.
shared::DownloadTexts download_texts(shared::Caller caller);

}  // namespace client_bootstrap
