#pragma once

#include <string>
#include <string_view>

namespace client_bootstrap {

/// What a "--initial=<path>\n<action>" argument asks for.
struct Handoff {
  std::string path;
  std::string action;
};

inline constexpr std::string_view handoff_prefix = "--initial=";

/// Splits a hand-off argument; one without an action line is a fatal failure.
Handoff parse_handoff(std::string_view argument);

/// Carries out the hand-off after the 5-second wait and ends the process.
[[noreturn]] void act_on_handoff(const Handoff& handoff, const std::string& executable_path);

}  // namespace client_bootstrap
