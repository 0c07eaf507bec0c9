#include "client_bootstrap/driver.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client_bootstrap/handoff.h"
#include "client_bootstrap/launcher_dir.h"
#include "platform/executable_path.h"
#include "shared/download_bootstrap.h"
#include "shared/fatal.h"
#include "shared/model/file_signature.h"
#include "shared/os/os.h"
#include "shared/panic_box.h"
#include "shared/quoted.h"
#include "shared/system.h"

namespace client_bootstrap {
namespace {

using shared::model::FileSignature;

// The first argument, argv[0] included, that starts with the hand-off prefix. Arguments
// after it are not looked at.
std::optional<Handoff> find_handoff(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (!shared::is_valid_utf8(argument)) {
      shared::fatal(std::string(shared::unexpected_error_message) + ": " +
                    shared::quoted(argument));
    }
    if (argument.starts_with(handoff_prefix))
      return parse_handoff(argument);
  }
  return std::nullopt;
}

std::string bootstrap_argument(const FileSignature& bootstrap) {
  return "--bootstrap=" + bootstrap.path + "\n" + bootstrap.hash + "\n" +
         std::to_string(bootstrap.len);
}

}  // namespace

void main(int argc, char** argv) {
  shared::sys::ensure_standard_streams();
  shared::sys::ignore_sigpipe();

  shared::expect_ok(shared::sys::change_directory(launcher_dir()), "chdir failed");
  shared::setup_panic_box();

  const std::optional<Handoff> handoff = find_handoff(argc, argv);

  const std::string home = launcher_dir();
  const shared::os::Os os = shared::os::determine().first;
  const std::string executable_path = shared::unwrap(platform::executable_path());

  if (handoff)
    act_on_handoff(*handoff, executable_path);

  const std::string launcher_path =
      home + "/launcher" + std::string(shared::os::get_executable_suffix(os));

  FileSignature bootstrap = shared::expect_ok(FileSignature::from_path(executable_path),
                                              "Unable to get bootstrap signature");
  std::optional<FileSignature> launcher;
  if (shared::sys::exists(launcher_path) && shared::sys::is_regular_file(launcher_path)) {
    launcher = shared::expect_ok(FileSignature::from_path(launcher_path),
                                 "Unable to get launcher signature");
  }

  std::vector<std::string> launcher_args{bootstrap_argument(bootstrap)};
  for (int i = 1; i < argc; ++i)
    launcher_args.emplace_back(argv[i]);

  shared::download_bootstrap(false, std::move(launcher), std::move(bootstrap), launcher_path);

  shared::expect_ok(shared::sys::spawn(launcher_path, launcher_args), "Failed to start launcher");
  shared::sys::exit_process(0);
}

}  // namespace client_bootstrap
