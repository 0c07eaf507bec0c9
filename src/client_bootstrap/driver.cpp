#include "client_bootstrap/driver.h"

#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/fatal.h"
#include "base/io_error.h"
#include "base/log.h"
#include "base/os.h"
#include "base/quoted.h"
#include "base/system.h"
#include "client_bootstrap/error_box.h"
#include "client_bootstrap/handoff.h"
#include "client_bootstrap/launcher_dir.h"
#include "client_bootstrap/panic_box.h"
#include "client_bootstrap/player_messages.h"
#include "platform/executable_path.h"
#include "platform/system_log.h"
#include "shared/model/file_signature.h"
#include "shared/update/download_bootstrap.h"

namespace client_bootstrap {
namespace {

using shared::IoResult;
using shared::model::FileSignature;
using shared::model::PendingSignature;

// The bootstrap asks for a newer launcher.
constexpr shared::Caller caller = shared::Caller::Bootstrap;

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

struct Signatures {
  IoResult<FileSignature> bootstrap;
  std::optional<IoResult<FileSignature>> launcher;
};

// The launcher, the larger file, is hashed on a thread of its own beside the bootstrap.
Signatures finish_side_by_side(PendingSignature bootstrap,
                               std::optional<PendingSignature> launcher) {
  std::optional<IoResult<FileSignature>> launcher_signature;
  std::thread launcher_thread;
  if (launcher) {
    try {
      launcher_thread =
          std::thread([&] { launcher_signature.emplace(std::move(*launcher).finish()); });
    } catch (const std::system_error&) {
      // No thread to spare: one after the other.
    }
  }
  IoResult<FileSignature> bootstrap_signature = std::move(bootstrap).finish();
  if (launcher_thread.joinable())
    launcher_thread.join();
  else if (launcher)
    launcher_signature.emplace(std::move(*launcher).finish());
  return {std::move(bootstrap_signature), std::move(launcher_signature)};
}

struct PendingSignatures {
  PendingSignature bootstrap;
  std::optional<PendingSignature> launcher;
};

// The files opened for their signatures: the running bootstrap, and the launcher where one is
// installed. A file that cannot be opened ends the run.
PendingSignatures open_signatures(const std::string& executable_path,
                                  const std::string& launcher_path) {
  PendingSignature bootstrap = shared::expect_ok(PendingSignature::open(executable_path),
                                                 "Unable to get bootstrap signature");
  if (!shared::sys::exists(launcher_path) || !shared::sys::is_regular_file(launcher_path))
    return {std::move(bootstrap), std::nullopt};
  IoResult<PendingSignature> opened = PendingSignature::open(launcher_path);
  if (!opened) {
    // The bootstrap's own failure, when it has one, is the one reported.
    (void)shared::expect_ok(std::move(bootstrap).finish(), "Unable to get bootstrap signature");
    shared::expect_ok(std::move(opened), "Unable to get launcher signature");
  }
  return {std::move(bootstrap), std::move(*opened)};
}

struct FinishedSignatures {
  FileSignature bootstrap;
  std::optional<FileSignature> launcher;
};

// Both files hashed, side by side; a file that cannot be read ends the run.
FinishedSignatures finish_signatures(PendingSignatures pending) {
  Signatures signatures =
      finish_side_by_side(std::move(pending.bootstrap), std::move(pending.launcher));
  FinishedSignatures finished{
      shared::expect_ok(std::move(signatures.bootstrap), "Unable to get bootstrap signature"),
      std::nullopt};
  if (signatures.launcher) {
    finished.launcher =
        shared::expect_ok(std::move(*signatures.launcher), "Unable to get launcher signature");
  }
  return finished;
}

}  // namespace

void report_failure(shared::UpdateFailure failure) {
  // The unexpected ones go through the fatal-error hook, which logs them with a backtrace.
  if (failure.kind == shared::UpdateFailure::Kind::Unexpected)
    shared::fatal(failure.detail, failure.where);
  fail_with_box(player_message(failure));
}

void main(int argc, char** argv) {
  shared::sys::ensure_standard_streams();
  shared::sys::ignore_sigpipe();
  // What went wrong, for the vendor and the player's support: the boxes say little.
  shared::log::set_sink(platform::system_log(), shared::log::Level::Info);

  // Found once: its paths are absolute, so they hold after the change of directory.
  const std::string home = launcher_dir();
  shared::expect_ok(shared::sys::change_directory(home), "chdir failed");
  setup_panic_box();

  const std::optional<Handoff> handoff = find_handoff(argc, argv);

  const shared::os::Os os = shared::os::determine().first;
  const std::string executable_path = shared::unwrap(platform::executable_path());

  if (handoff)
    act_on_handoff(*handoff, executable_path);

  const std::string launcher_path =
      home + "/launcher" + std::string(shared::os::get_executable_suffix(os));

  PendingSignatures pending = open_signatures(executable_path, launcher_path);
  // Hashing takes longest: the connection to the update server is set up meanwhile.
  std::optional<FileSignature> unhashed_launcher;
  if (pending.launcher)
    unhashed_launcher = pending.launcher->unhashed();
  shared::UpdateCheck check =
      shared::UpdateCheck::begin(caller, pending.bootstrap.unhashed(), unhashed_launcher);
  auto [bootstrap, launcher] = finish_signatures(std::move(pending));

  std::vector<std::string> launcher_args{bootstrap_argument(bootstrap)};
  for (int i = 1; i < argc; ++i)
    launcher_args.emplace_back(argv[i]);

  if (shared::UpdateResult<> updated =
          shared::download_bootstrap(std::move(check), std::move(launcher), std::move(bootstrap),
                                     launcher_path, download_texts(caller));
      !updated) {
    report_failure(std::move(updated.error()));
  }

  shared::expect_ok(shared::sys::spawn(launcher_path, launcher_args), "Failed to start launcher");
  shared::sys::exit_process(0);
}

}  // namespace client_bootstrap
