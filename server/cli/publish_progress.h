#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

#include "server/publish/patch_progress.h"

namespace update_server {

/// How publish's report is shown.
enum class PublishOutput {
  terminal,  // each patch's progress on one line that updates, then its outcome in its place
  log,       // a line when each patch is begun and one when it is done
  quiet,     // nothing: only the URLs, which are written apart
};

/// The line of a patch's progress, in_patch after it was begun: "patch from <sha1>: 12.0 of
/// 1024.0 MiB, 310.5 MiB/s, 3 s left". The rate and the time left show after the first second.
std::string patch_progress_text(const PatchProgress& progress, std::chrono::milliseconds in_patch);
/// The same fitted to width columns, as a terminal's line that must not wrap: where it would be
/// wider, the base is named by the first 12 digits of its SHA-1, as git does, so that the rate
/// and the time left still show; then what is still too wide is cut.
std::string patch_progress_text(const PatchProgress& progress, std::chrono::milliseconds in_patch,
                                std::size_t width);

/// Shows publish's report on out: its lines as they come, and the progress of each patch as
/// output says.
class PublishProgress {
 public:
  PublishProgress(std::FILE* out, PublishOutput output) : out_(out), output_(output) {}

  void line(std::string_view text);
  void patch(const PatchProgress& progress);

 private:
  using Clock = std::chrono::steady_clock;

  void show(const PatchProgress& progress, Clock::time_point now);

  std::FILE* out_;
  PublishOutput output_;
  bool open_ = false;       // a progress line is on the terminal, not ended yet
  std::string patch_base_;  // the base of the patch under way, until its outcome's line
  Clock::time_point start_;
  Clock::time_point shown_;
};

}  // namespace update_server
