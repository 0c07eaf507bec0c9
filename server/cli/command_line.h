#pragma once

#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace update_server {

/// What a command line asked for: to go on, or only the help text.
enum class CommandLine { Options, Help };

/// Reads "--name value" and "--name=value" alike, handing each option whose name is known to
/// take; a flag (an option that takes no value) is handed over with an empty value. "--help"
/// in place of an option asks for the help text. The error names an unknown option, one
/// without its value, a flag given one, or says why take refused one.
[[nodiscard]] std::expected<CommandLine, std::string> read_command_line(
    std::span<const std::string_view> args, std::span<const std::string_view> known,
    const std::function<std::expected<void, std::string>(std::string_view name,
                                                         std::string_view value)>& take,
    std::span<const std::string_view> flags = {});

}  // namespace update_server
