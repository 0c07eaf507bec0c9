#include "shared/fatal.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "shared/panic_box.h"
#include "shared/system.h"
#include "shared/thread_name.h"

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
