/*
 * Keeps one process-wide sink and its level limit, both guarded by one mutex; a higher Level value
 * is more detailed.
 */
#include "base/log.h"

#include <mutex>

namespace shared::log {
namespace {

std::mutex sink_mutex;
Sink current_sink;
Level current_max = Level::Error;

}  // namespace

void set_sink(Sink sink, Level max_level) {
  std::lock_guard lock(sink_mutex);
  current_sink = std::move(sink);
  current_max = max_level;
}

bool enabled(Level level) {
  std::lock_guard lock(sink_mutex);
  return current_sink && level <= current_max;
}

void record(Level level, std::string_view target, std::string_view text) {
  Sink sink;
  {
    std::lock_guard lock(sink_mutex);
    if (!current_sink || level > current_max)
      return;
    // Called from a copy after unlocking, so a sink that logs or replaces the sink cannot
    // deadlock.
    sink = current_sink;
  }
  sink(level, target, text);
}

}  // namespace shared::log
