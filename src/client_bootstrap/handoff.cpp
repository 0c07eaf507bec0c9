#include "client_bootstrap/handoff.h"

#include <optional>
#include <source_location>
#include <string_view>

#include "base/fatal.h"
#include "base/file_into_place.h"
#include "base/quoted.h"
#include "base/system.h"
#include "client_bootstrap/handoff_wait.h"
#include "platform/file_clone.h"

namespace client_bootstrap {
namespace {

struct SplitPath {
  std::string directory;  // up to and including the last separator; may be empty
  std::string name;
};

// The last component of the path when it is a plain name: not for "", "/", "." or "..".
std::optional<SplitPath> split_file_name(std::string_view path) {
  while (true) {
    while (path.size() > 1 && path.ends_with('/'))
      path.remove_suffix(1);
    if (path.ends_with("/.")) {
      path.remove_suffix(1);
      continue;
    }
    break;
  }
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..")
    return std::nullopt;
  const std::string_view directory =
      slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
  return SplitPath{std::string(directory), std::string(name)};
}

// Puts a copy of this bootstrap at target: written beside it first and renamed over it, so
// that a copy cut short (a full disk) leaves whatever was at target as it was.
void install_copy(const std::string& executable_path, const std::string& target,
                  std::string_view replace_failure,
                  std::source_location where = std::source_location::current()) {
  // A stale copy, or a link put there, is removed; the copy is then made as a new file.
  auto installed = shared::replace_file(target, target + ".new", [&](const std::string& copy) {
    return platform::clone_file(executable_path, copy);
  });
  if (!installed) {
    // A copy that could not be made, or one that could not take the target's place.
    const std::string_view text = installed.error().step == shared::IntoPlaceStep::Write
                                      ? "Initial copy failed"
                                      : replace_failure;
    shared::IoResult<void> failed = std::unexpected(std::move(installed.error().error));
    shared::expect_ok(std::move(failed), text, where);
  }
}

[[noreturn]] void replace(const std::string& path, const std::string& executable_path) {
  const SplitPath parts =
      shared::expect_value(split_file_name(path), "Unable to get target file name");
  // An older launcher shipped as launcher.jar: the native copy that takes its place goes beside
  // it, under the name without ".jar".
  std::string target = path;
  if (parts.name.ends_with(".jar")) {
    target = parts.directory + parts.name.substr(0, parts.name.size() - 4);
  }
  // Removing this bootstrap's own file would leave nothing to copy, and no bootstrap at all.
  if (shared::sys::is_same_file(path, executable_path) ||
      shared::sys::is_same_file(target, executable_path)) {
    shared::fatal("Initial removal failed: the target is this bootstrap itself");
  }
  // The copy is told this path on one line of its hand-off; a line feed in it would make the
  // copy remove another file than this one.
  if (executable_path.find('\n') != std::string::npos)
    shared::fatal("Initial removal failed: the path of this bootstrap contains a line feed");
  // Only a file that is there is replaced.
  shared::expect_ok(shared::sys::entry_present(path), "Initial removal failed");

  if (target == path) {
    install_copy(executable_path, target, "Initial removal failed");
  } else {
    install_copy(executable_path, target, "Initial removal failed (jar)");
    shared::expect_ok(shared::sys::remove_file(path), "Initial removal failed");
  }

  const std::string delete_handoff =
      std::string(handoff_prefix) + shared::lossy_utf8(executable_path) + "\ndelete";
  shared::expect_ok(shared::sys::spawn(target, {delete_handoff}),
                    "Unable to start replaced launcher version");
  shared::sys::exit_process(0);
}

}  // namespace

Handoff parse_handoff(std::string_view argument) {
  std::string_view text = argument.substr(handoff_prefix.size());
  const auto first = text.find('\n');
  if (first == std::string_view::npos) {
    shared::fatal("The hand-off argument has no action line");
  }
  std::string_view action = text.substr(first + 1);
  action = action.substr(0, action.find('\n'));
  return Handoff{std::string(text.substr(0, first)), std::string(action)};
}

void act_on_handoff(const Handoff& handoff, const std::string& executable_path) {
  // Gives the process that started us time to end before its file is touched.
  shared::sys::sleep_for(handoff_wait());
  if (handoff.action == "delete") {
    shared::expect_ok(shared::sys::remove_file(handoff.path), "Initial removal failed");
    shared::sys::exit_process(0);
  }
  if (handoff.action == "replace")
    replace(handoff.path, executable_path);
  shared::fatal("Unknown initial action: " + handoff.action);
}

}  // namespace client_bootstrap
