/*
 * Walks the arguments once, left to right, and passes each option to take as soon as it is read.
 * The first error ends the walk, so the options before it have been taken by then.
 */
#include "server/cli/command_line.h"

#include <algorithm>
#include <optional>

namespace update_server {

std::expected<CommandLine, std::string> read_command_line(
    std::span<const std::string_view> args, std::span<const std::string_view> known,
    const std::function<std::expected<void, std::string>(std::string_view name,
                                                         std::string_view value)>& take,
    std::span<const std::string_view> flags) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view name = args[i];
    if (name == "--help")
      return CommandLine::Help;
    std::optional<std::string_view> value;
    // The first '=' splits, so "--file=a=b" gives the value "a=b".
    if (const auto equals = name.find('='); name.starts_with("--") && equals != name.npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    if (std::ranges::find(flags, name) != flags.end()) {
      if (value)
        return std::unexpected(std::string(name) + " takes no value");
      value = std::string_view();
    } else if (std::ranges::find(known, name) == known.end()) {
      return std::unexpected("unknown option \"" + std::string(args[i]) + "\"");
    } else if (!value) {
      if (i + 1 == args.size())
        return std::unexpected(std::string(name) + " needs a value");
      // The next argument is the value whatever it looks like: in "--os --help", --os gets the
      // value "--help".
      value = args[++i];
    }
    if (auto taken = take(name, *value); !taken)
      return std::unexpected(std::move(taken.error()));
  }
  return CommandLine::Options;
}

}  // namespace update_server
