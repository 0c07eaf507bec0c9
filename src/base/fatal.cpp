#include "base/fatal.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "base/system.h"
#include "base/thread_name.h"

namespace shared {
namespace {

std::atomic<FatalHook> installed_hook{nullptr};

// Before the hook is installed the player has no launcher home directory yet, so the
// failure goes to standard error the plain way.
[[noreturn]] void default_report(std::string_view message, const std::source_location& where) {
  const auto name = thread_name();
  const std::string text =
      panic_log_text(name ? std::optional<std::string_view>(*name) : std::nullopt, message, where);
  std::fprintf(stderr, "%s\n", text.c_str());
  sys::exit_process(101);
}

}  // namespace

std::string_view thread_label(std::optional<std::string_view> thread) {
  return thread ? *thread : std::string_view("unnamed");
}

std::string location_text(const std::source_location& where) {
  return ": " + std::string(where.file_name()) + ":" + std::to_string(where.line()) + ":" +
         std::to_string(where.column());
}

std::string panic_log_text(std::optional<std::string_view> thread, std::string_view message,
                           const std::source_location& where) {
  return "thread '" + std::string(thread_label(thread)) + "' panicked at '" + std::string(message) +
         "'" + location_text(where);
}

void set_fatal_hook(FatalHook hook) {
  installed_hook.store(hook);
}

void fatal(std::string_view message, std::source_location where) {
  if (const FatalHook hook = installed_hook.load()) {
    hook(message, where);
    std::abort();  // a hook must not return
  }
  default_report(message, where);
}

}  // namespace shared
