#include "client_bootstrap/panic_box.h"

#include <execinfo.h>

#include <cstdlib>
#include <exception>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "base/fatal.h"
#include "base/log.h"
#include "base/thread_name.h"
#include "client_bootstrap/error_box.h"
#include "client_bootstrap/player_messages.h"
#include "shared/update/update_failure.h"

namespace client_bootstrap {
namespace {

namespace log = shared::log;

constexpr std::string_view no_text_placeholder = "The program failed without a message";

// One line per frame, symbols resolved as far as the dynamic symbol table allows.
std::string render_backtrace() {
  void* frames[128];
  const int count = backtrace(frames, 128);
  char** symbols = backtrace_symbols(frames, count);
  std::string text = "stack backtrace:\n";
  for (int i = 0; i < count; ++i) {
    text += "  " + std::to_string(i) + ": " + (symbols ? symbols[i] : "<unknown>") + "\n";
  }
  std::free(symbols);
  return text;
}

[[noreturn]] void panic_hook(std::string_view message, const std::source_location& where) {
  const std::string backtrace_text = render_backtrace();
  const auto name = shared::thread_name();
  const auto thread = name ? std::optional<std::string_view>(*name) : std::nullopt;

  if (log::enabled(log::Level::Error)) {
    log::record(log::Level::Error, "panic", shared::panic_log_text(thread, message, where));
  }
  std::string_view rest = backtrace_text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (line.ends_with('\r'))
      line.remove_suffix(1);
    if (log::enabled(log::Level::Error))
      log::record(log::Level::Error, "panic", line);
    if (end == std::string_view::npos)
      break;
    rest.remove_prefix(end + 1);
  }

  fail_with_box(player_message(shared::UpdateFailure::of(shared::UpdateFailure::Kind::Unexpected,
                                                         std::string(message), where)));
}

// An exception that escapes on any thread ends in std::terminate; report it like any failure.
[[noreturn]] void terminate_handler() {
  std::string message(no_text_placeholder);
  if (const std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
    }
  }
  shared::fatal(message);
}

}  // namespace

void setup_panic_box() {
  shared::set_fatal_hook(&panic_hook);
  std::set_terminate(&terminate_handler);
}

}  // namespace client_bootstrap
