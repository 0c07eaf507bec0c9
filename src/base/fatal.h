#pragma once

#include <expected>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace shared {

/// Shown after ": " when an operation failed where the program had no words of its own for it.
inline constexpr std::string_view unexpected_error_message =
    "An operation unexpectedly returned an error";

/// Receives every fatal failure once installed; must not return.
using FatalHook = void (*)(std::string_view message, const std::source_location& where);

/// Replaces the default report (standard error, exit status 101) for the rest of the process.
void set_fatal_hook(FatalHook hook);

/// "unnamed" for a thread without a name.
std::string_view thread_label(std::optional<std::string_view> thread);

/// ": <file>:<line>:<column>".
std::string location_text(const std::source_location& where);

/// "thread '<thread>' panicked at '<message>': <file>:<line>:<column>".
std::string panic_log_text(std::optional<std::string_view> thread, std::string_view message,
                           const std::source_location& where);

/// Ends the process through the fatal-error hook, or the default report before one is set.
[[noreturn]] void fatal(std::string_view message,
                        std::source_location where = std::source_location::current());

/// The value, or a fatal failure with the fixed text alone.
template <class T>
T expect_value(std::optional<T> value, std::string_view text,
               std::source_location where = std::source_location::current()) {
  if (!value)
    fatal(text, where);
  return std::move(*value);
}

/// The result's value, or a fatal failure with the text, ": " and the error's description.
template <class T, class E>
T expect_ok(std::expected<T, E> result, std::string_view text,
            std::source_location where = std::source_location::current()) {
  if (!result) {
    std::string message(text);
    message += ": ";
    message += describe(result.error());
    fatal(message, where);
  }
  if constexpr (!std::is_void_v<T>)
    return std::move(*result);
}

/// The result's value, or a fatal failure with the generic unexpected-error message.
template <class T, class E>
T unwrap(std::expected<T, E> result, std::source_location where = std::source_location::current()) {
  return expect_ok(std::move(result), unexpected_error_message, where);
}

}  // namespace shared
