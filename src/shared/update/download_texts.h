#pragma once

#include <string_view>

namespace shared {

/// What the player reads while a release downloads, in the words of the program that runs the
/// update: the line written to standard output as the download begins (a line feed follows
/// it) and the progress window's title. The texts outlast the update procedure's call.
struct DownloadTexts {
  std::string_view announcement;
  std::string_view progress_title;
};

}  // namespace shared
