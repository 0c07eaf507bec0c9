// The system log on macOS: the unified log, subsystem "client_bootstrap", one category per
// record target (`log show --predicate 'subsystem == "client_bootstrap"'`).
#include <os/log.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/system_log.h"

namespace platform {
namespace {

using shared::log::Level;

os_log_type_t log_type(Level level) {
  switch (level) {
    case Level::Error:
      return OS_LOG_TYPE_ERROR;
    case Level::Warn:
      return OS_LOG_TYPE_DEFAULT;
    case Level::Info:
      return OS_LOG_TYPE_INFO;
    case Level::Debug:
    case Level::Trace:
      return OS_LOG_TYPE_DEBUG;
  }
  return OS_LOG_TYPE_DEBUG;
}

// The log objects live as long as the process: the unified log expects them to.
class UnifiedLog {
 public:
  void send(Level level, std::string_view target, std::string_view text) {
    const std::string message(text);
    // Public: the records carry no secret, and a private one would read "<private>".
    os_log_with_type(category(target), log_type(level), "%{public}s", message.c_str());
  }

 private:
  os_log_t category(std::string_view target) {
    std::lock_guard lock(mutex_);
    auto [entry, added] = categories_.try_emplace(std::string(target));
    if (added)
      entry->second = os_log_create("client_bootstrap", entry->first.c_str());
    return entry->second;
  }

  std::mutex mutex_;
  std::map<std::string, os_log_t, std::less<>> categories_;
};

}  // namespace

shared::log::Sink system_log() {
  auto log = std::make_shared<UnifiedLog>();
  return [log](Level level, std::string_view target, std::string_view text) {
    log->send(level, target, text);
  };
}

}  // namespace platform
