#pragma once

#include <functional>
#include <string_view>

/// A small logging facade. The program sends its records to the system's log
/// (platform/system_log.h); tests install a sink of their own to read them.
namespace shared::log {

enum class Level { Error, Warn, Info, Debug, Trace };

using Sink = std::function<void(Level level, std::string_view target, std::string_view text)>;

/// Installs the sink that receives records up to and including max_level (none: all off).
void set_sink(Sink sink, Level max_level = Level::Trace);

bool enabled(Level level);
void record(Level level, std::string_view target, std::string_view text);

inline void error(std::string_view target, std::string_view text) {
  if (enabled(Level::Error))
    record(Level::Error, target, text);
}

inline void warn(std::string_view target, std::string_view text) {
  if (enabled(Level::Warn))
    record(Level::Warn, target, text);
}

}  // namespace shared::log
