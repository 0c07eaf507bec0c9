#include "shared/update/download_bootstrap.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "base/fatal.h"
#include "base/instance_lock.h"
#include "base/io_error.h"
#include "base/log.h"
#include "base/os.h"
#include "base/quoted.h"
#include "shared/http/http_client.h"
#include "shared/progress/progress.h"
#include "shared/update/download_leftovers.h"
#include "shared/update/patch_install.h"
#include "shared/update/release_download.h"
#include "shared/update/update_client.h"
#include "wire/update_request.h"
#include "wire/update_response.h"

namespace shared {
namespace {

using http::HttpError;

constexpr std::string_view check_path = "/update-check.php";
// Far beyond any answer of the update server; an endless body must not take all memory first.
constexpr std::size_t answer_size_limit = 16 << 20;

// Why one endpoint gave no answer: its request could not be sent, or its answer not read.
struct CheckFailure {
  enum class Stage { Sending, Reading } stage;
  HttpError error;
};

http::Request check_request(const std::string& endpoint, std::string body) {
  return {
      .method = http::Method::Post,
      .url = endpoint + std::string(check_path),
      .headers = {{"content-type", "application/json"},
                  {"user-agent", std::string(browser_identification)}},
      .body = std::move(body),
  };
}

std::expected<UpdateResponse, CheckFailure> answer_of(http::HttpResult<http::Response> response) {
  if (!response)
    return std::unexpected(CheckFailure{CheckFailure::Stage::Sending, std::move(response.error())});
  // The status is not looked at: whatever body came is the answer.
  http::HttpResult<std::string> body = response->read_to_end(answer_size_limit);
  if (!body)
    return std::unexpected(CheckFailure{CheckFailure::Stage::Reading, std::move(body.error())});
  std::expected<UpdateResponse, DecodeError> answer = decode_update_response(*body);
  if (!answer) {
    return std::unexpected(
        CheckFailure{CheckFailure::Stage::Reading, HttpError::json(answer.error().report())});
  }
  return std::move(*answer);
}

std::expected<UpdateResponse, CheckFailure> ask(const UpdateSettings& settings,
                                                const std::string& endpoint,
                                                const std::string& request_body) {
  http::Client client = unwrap(http::Client::create(client_settings(settings.check, settings)));
  return answer_of(std::move(client).send(check_request(endpoint, request_body)));
}

// The primary endpoint's answer, through its prepared request when there is one, else the
// fallback's; only the fallback's failure is returned.
UpdateResult<UpdateResponse> check_for_update(
    const UpdateSettings& settings, const UpdateRequest& request,
    std::optional<http::PreparedRequest> prepared_primary) {
  const std::string body = encode_update_request(request);
  auto primary_answer = prepared_primary ? answer_of(std::move(*prepared_primary).send(body))
                                         : ask(settings, settings.primary_endpoint, body);
  if (primary_answer)
    return std::move(*primary_answer);
  // A primary that keeps failing while the fallback answers shows no player anything.
  log::warn("shared",
            "Update check at " +
                shared::quoted(settings.primary_endpoint + std::string(check_path)) +
                " failed, asking the fallback: " + primary_answer.error().error.describe());
  auto answer = ask(settings, settings.fallback_endpoint, body);
  if (answer)
    return std::move(*answer);
  const std::string description = answer.error().error.describe();
  log::error("shared", "Update check at " +
                           shared::quoted(settings.fallback_endpoint + std::string(check_path)) +
                           " failed: " + description);
  return std::unexpected(UpdateFailure::of(answer.error().stage == CheckFailure::Stage::Sending
                                               ? UpdateFailure::Kind::NoConnection
                                               : UpdateFailure::Kind::BadAnswer,
                                           description));
}

// The text of an I/O error as a person reads it: the system's message and its number.
std::string error_text(const IoError& error) {
  if (const auto code = error.os_code())
    return std::string(std::strerror(*code)) + " (os error " + std::to_string(*code) + ")";
  return error.describe();
}

UpdateResult<> announce(std::string_view line) {
  const std::string text = std::string(line) + "\n";
  if (std::fputs(text.c_str(), stdout) == EOF || std::fflush(stdout) == EOF) {
    return std::unexpected(
        UpdateFailure::of(UpdateFailure::Kind::Unexpected,
                          "failed printing to stdout: " + error_text(IoError::last_os_error())));
  }
  return {};
}

// What a signed release must name: the file as the update server publishes it, for this
// platform.
minisign::ReleaseTarget release_target(bool from_launcher) {
  const os::Os os = os::determine().first;
  return {std::string(from_launcher ? "bootstrap" : "launcher") +
              std::string(os::get_executable_suffix(os)),
          os::get_name(os)};
}

// The installed launcher that the answer's patch applies to, if it offers one for it: the
// file the check described, at the place the release is to go.
const model::FileSignature* patch_base(const UpdateResponse& answer, const UpdateRequest& request,
                                       const std::string& target) {
  if (!answer.unusable_patch.empty())
    log::error("shared", "Passing over the answer's patch: " + answer.unusable_patch);
  // Without the release's length there is nothing to hold the patched file to.
  if (!answer.patch || answer.len == 0 || request.from_launcher || !request.launcher)
    return nullptr;
  const model::FileSignature& installed = *request.launcher;
  if (installed.hash != answer.patch->from || installed.path != target)
    return nullptr;
  return &installed;
}

// The download lock, and for the launcher the test that no launcher runs.
UpdateResult<InstanceLock> take_locks(bool from_launcher) {
  IoResult<InstanceLock> download_lock = InstanceLock::take("bootstrap-download.lck");
  if (!download_lock) {
    return std::unexpected(
        UpdateFailure::unexpected("unable to get bootstrap instance lock", download_lock.error()));
  }
  if (!download_lock->single())
    return std::unexpected(UpdateFailure::of(UpdateFailure::Kind::DownloadingElsewhere));
  if (!from_launcher) {
    // Only a test: the lock is released again before the download.
    IoResult<InstanceLock> launcher_lock = InstanceLock::take("launcher.lck");
    if (!launcher_lock) {
      return std::unexpected(
          UpdateFailure::unexpected("unable to get launcher instance lock", launcher_lock.error()));
    }
    if (!launcher_lock->single())
      return std::unexpected(UpdateFailure::of(UpdateFailure::Kind::LauncherRunning));
  }
  return std::move(*download_lock);
}

// The offered release in place at target, by its patch where one applies, else whole.
UpdateResult<> download_update(const UpdateSettings& settings, const UpdateResponse& answer,
                               const UpdateRequest& request, const std::string& target,
                               std::string_view progress_title) {
  const std::string title(progress_title);
  const minisign::ReleaseTarget release = release_target(request.from_launcher);
  if (const model::FileSignature* base = patch_base(answer, request, target)) {
    progress::Progress patch_progress(title, answer.patch->len);
    auto patched = install_through_patch(settings, answer, *base, release, target, patch_progress);
    if (patched) {
      patch_progress.close();
      return {};
    }
    patch_progress.abandon();
    // The full release comes next, with all its tries.
    log::error("shared", "The patch to " + shared::quoted(answer.url) +
                             " failed; downloading the whole release: " + patched.error());
  }
  progress::Progress progress(title, answer.len);
  UpdateResult<> downloaded =
      download_release(settings, answer.url, answer.len, release, target, progress);
  if (downloaded)
    progress.close();
  return downloaded;
}

UpdateResult<> install_update(const UpdateSettings& settings, const UpdateResponse& answer,
                              const UpdateRequest& request, const std::string& target,
                              const DownloadTexts& texts) {
  UpdateResult<InstanceLock> download_lock = take_locks(request.from_launcher);
  if (!download_lock)
    return std::unexpected(std::move(download_lock.error()));
  remove_download_leftovers(target);
  UpdateResult<> installed = announce(texts.announcement);
  if (installed)
    installed = download_update(settings, answer, request, target, texts.progress_title);
  if (!installed)
    installed.error().download_lock = std::move(*download_lock);
  return installed;
}

UpdateRequest update_request(Caller caller, model::FileSignature bootstrap,
                             std::optional<model::FileSignature> launcher) {
  const auto [os, is_64_bit] = os::determine();
  return {
      .bootstrap = std::move(bootstrap),
      .launcher = std::move(launcher),
      .os = os::get_name(os),
      .is_64_bit = is_64_bit,
      .from_launcher = caller == Caller::Launcher,
  };
}

UpdateResult<> check_and_install(const UpdateSettings& settings, const UpdateRequest& request,
                                 std::optional<http::PreparedRequest> prepared_primary,
                                 const std::string& target, const DownloadTexts& texts) {
  UpdateResult<UpdateResponse> answer =
      check_for_update(settings, request, std::move(prepared_primary));
  if (!answer)
    return std::unexpected(std::move(answer.error()));
  if (answer->url.empty()) {
    // What a killed run left is removed by the next, whichever way it goes; under the lock, so
    // that another bootstrap's download in progress is not.
    if (has_download_leftovers(target)) {
      const IoResult<InstanceLock> lock = InstanceLock::take("bootstrap-download.lck");
      if (lock && lock->single())
        remove_download_leftovers(target);
    }
    return {};
  }
  return install_update(settings, *answer, request, target, texts);
}

}  // namespace

struct UpdateCheck::State {
  UpdateSettings settings;
  Caller caller;
  std::optional<http::PreparedRequest> primary;
};

UpdateCheck::UpdateCheck(std::unique_ptr<State> state) : state_(std::move(state)) {}
UpdateCheck::UpdateCheck(UpdateCheck&&) noexcept = default;
UpdateCheck::~UpdateCheck() = default;

UpdateCheck UpdateCheck::begin(Caller caller, const model::FileSignature& bootstrap,
                               const std::optional<model::FileSignature>& launcher) {
  return begin(UpdateSettings::built_in(), caller, bootstrap, launcher);
}

UpdateCheck UpdateCheck::begin(const UpdateSettings& settings, Caller caller,
                               const model::FileSignature& bootstrap,
                               const std::optional<model::FileSignature>& launcher) {
  auto state = std::make_unique<State>(State{settings, caller, std::nullopt});
  // A hash is always 40 digits, so the body made with stand-ins has the final body's length,
  // which the prepared head announces. Where no request can be prepared, the check goes as it
  // would without one, failures included.
  const auto stand_in = [](model::FileSignature signature) {
    signature.hash.assign(40, '0');
    return signature;
  };
  std::optional<model::FileSignature> launcher_stand_in;
  if (launcher)
    launcher_stand_in = stand_in(*launcher);
  const std::string body = encode_update_request(
      update_request(caller, stand_in(bootstrap), std::move(launcher_stand_in)));
  if (auto client = http::Client::create(client_settings(settings.check, settings))) {
    if (auto prepared = std::move(*client).prepare(check_request(settings.primary_endpoint, body)))
      state->primary = std::move(*prepared);
  }
  return UpdateCheck(std::move(state));
}

UpdateResult<> download_bootstrap(UpdateCheck check, std::optional<model::FileSignature> launcher,
                                  model::FileSignature bootstrap, const std::string& target,
                                  const DownloadTexts& texts) {
  UpdateCheck::State& state = *check.state_;
  return check_and_install(state.settings,
                           update_request(state.caller, std::move(bootstrap), std::move(launcher)),
                           std::move(state.primary), target, texts);
}

UpdateResult<> download_bootstrap(const UpdateSettings& settings, Caller caller,
                                  std::optional<model::FileSignature> launcher,
                                  model::FileSignature bootstrap, const std::string& target,
                                  const DownloadTexts& texts) {
  return check_and_install(settings,
                           update_request(caller, std::move(bootstrap), std::move(launcher)),
                           std::nullopt, target, texts);
}

}  // namespace shared
