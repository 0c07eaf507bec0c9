#include "shared/download_bootstrap.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <expected>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/system_proxies.h"
#include "shared/error_box.h"
#include "shared/fatal.h"
#include "shared/http_client.h"
#include "shared/instance_lock.h"
#include "shared/io_error.h"
#include "shared/kept_signature.h"
#include "shared/log.h"
#include "shared/minisign/prechecked_signature.h"
#include "shared/minisign/signature_check.h"
#include "shared/os/os.h"
#include "shared/progress/progress.h"
#include "shared/quoted.h"
#include "shared/resume_range.h"
#include "shared/system.h"
#include "shared/update_request.h"
#include "shared/update_response.h"

namespace shared {
namespace {

using http::HttpError;

constexpr std::string_view browser_identification =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/51.0.2704.103 Safari/537.36";
constexpr std::string_view check_path = "/update-check.php";
// As large as the pieces the HTTP client takes from the socket: few writes, memory that does not
// grow with the file.
constexpr std::size_t piece_size = 256 << 10;
constexpr mode_t installed_mode = 0755;
// Far beyond any answer of the update server; an endless body must not take all memory first.
constexpr std::size_t answer_size_limit = 16 << 20;
// A minisign signature file is a few hundred bytes, its comments included.
constexpr std::size_t signature_size_limit = 64 << 10;

http::ClientSettings client_settings(const TimeLimits& limits, const UpdateSettings& settings) {
  // Asked of the system once a run, not for every endpoint and every try.
  static const std::optional<http::ProxySettings> proxies = platform::system_proxies();
  return {limits.connect, limits.request, settings.ca_file, proxies};
}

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
// fallback's; only the fallback's failure is shown.
UpdateResponse check_for_update(const UpdateSettings& settings, const UpdateRequest& request,
                                std::optional<http::PreparedRequest> prepared_primary) {
  const std::string body = encode_update_request(request);
  auto primary_answer = prepared_primary ? answer_of(std::move(*prepared_primary).send(body))
                                         : ask(settings, settings.primary_endpoint, body);
  if (primary_answer)
    return std::move(*primary_answer);
  auto answer = ask(settings, settings.fallback_endpoint, body);
  if (answer)
    return std::move(*answer);
  const std::string description = answer.error().error.describe();
  if (answer.error().stage == CheckFailure::Stage::Sending) {
    fail_with_box("Ошибка",
                  "Запуск лаунчера невозможен из-за ошибки при проверке на наличие обновлений:\n" +
                      description +
                      "\nВозможной причиной ошибки может быть нестабильное интернет-соединение,\n"
                      "брандмауер или антивирус, блокирующий лаунчеру доступ в Интернет.");
  }
  fail_with_box("Ошибка запуска",
                "Не удалось связаться с сайтом для получения обновлений: " + description);
}

// The text of an I/O error as a person reads it: the system's message and its number.
std::string error_text(const IoError& error) {
  if (const auto code = error.os_code())
    return std::string(std::strerror(*code)) + " (os error " + std::to_string(*code) + ")";
  return error.describe();
}

void announce(std::string_view line) {
  if (std::fputs(std::string(line).c_str(), stdout) == EOF || std::fflush(stdout) == EOF)
    fatal("failed printing to stdout: " + error_text(IoError::last_os_error()));
}

void make_parent_directories(const std::string& target) {
  const std::filesystem::path path(target);
  if (!path.has_relative_path())
    fatal("Unexpected missing parent");
  const std::string parent = path.parent_path().string();
  if (!parent.empty())
    expect_ok(sys::make_directories(parent), "Error creating parent directories");
}

// Writes the piece whole, counting every byte the file accepts.
std::expected<void, std::string> write_piece(const sys::FileDescriptor& file,
                                             std::span<const std::byte> piece,
                                             progress::Progress& progress) {
  while (!piece.empty()) {
    IoResult<std::size_t> written = sys::write(file, piece);
    if (!written) {
      if (written.error().kind() == ErrorKind::Interrupted)
        continue;
      return std::unexpected(written.error().describe());
    }
    progress.add_written(*written);
    if (*written == 0) {
      return std::unexpected(
          IoError::custom(ErrorKind::WriteZero, "failed to write whole buffer").describe());
    }
    piece = piece.subspan(*written);
  }
  return {};
}

http::Client download_client(const UpdateSettings& settings) {
  return unwrap(http::Client::create(client_settings(settings.download, settings)));
}

// The release and its signature are asked for alike: one client each, the same header, and
// for a retry that continues the release, the range after it.
http::HttpResult<http::Response> get(
    http::Client client, const std::string& url,
    std::vector<std::pair<std::string, std::string>> range_headers = {}) {
  std::vector<std::pair<std::string, std::string>> headers = {
      {"user-agent", std::string(browser_identification)}};
  std::ranges::move(range_headers, std::back_inserter(headers));
  return std::move(client).send({
      .method = http::Method::Get,
      .url = url,
      .headers = std::move(headers),
      .body = {},
  });
}

bool is_success(int status) {
  return status >= 200 && status <= 299;
}

// The temporary file of a download over its tries: the bytes kept so far, which the signature
// check has taken too, and, when the answer they came from allows it, how a retry continues.
struct PartialFile {
  explicit PartialFile(std::string path) : path(std::move(path)) {}

  std::string path;
  sys::FileDescriptor file;
  std::optional<minisign::SignatureCheck> check;
  std::uint64_t kept = 0;
  std::optional<ResumeRange> range;

  bool resumable() const { return range && kept > 0; }

  // Empties the file and begins a new signature check.
  void start_over(const UpdateSettings& settings, progress::Progress& progress) {
    progress.start_over();
    range.reset();
    kept = 0;
    check.reset();
    file = expect_ok(sys::open_write(path, 0666), "Error creating file");
    if (settings.update_key)
      check.emplace(unwrap(minisign::SignatureCheck::create(*settings.update_key)));
  }
};

// One try: the rest of the body of url into the partial file, which is then synced to the disk
// and closed, each piece also fed to the signature check when there is one. The error is the
// description of what failed; only after a failed read does the file stay resumable.
std::expected<void, std::string> fetch(const UpdateSettings& settings, const std::string& url,
                                       PartialFile& partial, progress::Progress& progress) {
  const bool resuming = partial.resumable();
  http::HttpResult<http::Response> response =
      resuming ? get(download_client(settings), partial.range->url(),
                     partial.range->request_headers(partial.kept))
               : get(download_client(settings), url);
  if (!response)
    return std::unexpected(response.error().describe());
  if (resuming) {
    const std::expected<ResumeRange::Answer, std::string> answer =
        partial.range->judge(*response, partial.kept);
    if (!answer) {
      partial.range.reset();
      return std::unexpected(answer.error());
    }
    if (*answer == ResumeRange::Answer::StartsOver)
      partial.start_over(settings, progress);
  } else if (!is_success(response->status())) {
    // An error page is not an executable.
    return std::unexpected(HttpError::status(response->status(), response->url()).describe());
  }
  if (partial.kept == 0)
    partial.range = ResumeRange::offered_by(*response);

  const auto failed = [&](std::string error) {
    partial.range.reset();
    return std::unexpected(std::move(error));
  };
  const auto buffer = std::make_unique_for_overwrite<std::byte[]>(piece_size);
  for (;;) {
    http::HttpResult<std::size_t> count = response->read(std::span(buffer.get(), piece_size));
    if (!count)
      return std::unexpected(count.error().describe());
    if (*count == 0)
      break;
    const auto piece = std::span(buffer.get(), *count);
    if (auto written = write_piece(partial.file, piece, progress); !written)
      return failed(std::move(written.error()));
    if (partial.check)
      partial.check->update(piece);
    partial.kept += piece.size();
  }
  if (resuming && partial.range && partial.kept != partial.range->length()) {
    return failed("the continued file ends at " + std::to_string(partial.kept) + " of " +
                  std::to_string(partial.range->length()) + " bytes");
  }
  if (IoResult<void> synced = sys::sync(partial.file); !synced)
    return failed(synced.error().describe());
  if (IoResult<void> closed = partial.file.close(); !closed)
    return failed(closed.error().describe());
  return {};
}

// The signature served at url + ".minisig", checked against the key as far as it can be
// before the release is requested, and against the installed release's signing time. The
// error names the reason.
std::expected<minisign::PrecheckedSignature, std::string> fetch_signature(
    const UpdateSettings& settings, const std::string& url, const KeptSignature& installed) {
  http::HttpResult<http::Response> response = get(download_client(settings), url + ".minisig");
  if (!response)
    return std::unexpected("no signature: " + response.error().describe());
  if (!is_success(response->status())) {
    return std::unexpected("no signature: HTTP " + std::to_string(response->status()) + " from " +
                           shared::quoted(response->url()));
  }
  http::HttpResult<std::string> text = response->read_to_end(signature_size_limit);
  if (!text)
    return std::unexpected("no signature: " + text.error().describe());
  auto signature = minisign::PrecheckedSignature::check(std::move(*text), *settings.update_key);
  if (!signature)
    return std::unexpected(signature.error().describe());
  if (auto allowed = installed.allows(*signature); !allowed)
    return std::unexpected(std::move(allowed.error()));
  return std::move(*signature);
}

// Downloads url into a file beside target, and only a complete one, signed when there is an
// update key, replaces target: a failed, cut-off or unsigned download leaves the installed
// executable as it was.
void download(const UpdateSettings& settings, const std::string& url, const std::string& target,
              progress::Progress& progress) {
  const std::string temporary = target + ".download";
  PartialFile partial(temporary);
  std::optional<KeptSignature> installed;
  if (settings.update_key)
    installed = KeptSignature::read(target, *settings.update_key);
  std::string last_error;
  // A try that leaves more of the file for the next to continue from does not use one up.
  for (unsigned failures = 0; failures < settings.tries;) {
    make_parent_directories(target);
    // The signature comes first: a refused one costs a small request, not the release. Each
    // try asks for it again, so that a release changed meanwhile is checked against its own.
    std::optional<minisign::PrecheckedSignature> signature;
    if (settings.update_key) {
      auto fetched_signature = fetch_signature(settings, url, *installed);
      if (!fetched_signature) {
        last_error = std::move(fetched_signature.error());
        ++failures;
        continue;
      }
      signature = std::move(*fetched_signature);
    }
    if (!partial.resumable())
      partial.start_over(settings, progress);
    const std::uint64_t kept_before = partial.kept;
    std::expected<void, std::string> fetched = fetch(settings, url, partial, progress);
    if (fetched && partial.check) {
      if (auto verified = std::move(*partial.check).verify(*signature, temporary); !verified)
        fetched = std::unexpected(verified.error().describe());
      partial.range.reset();  // the check is spent: another try starts over
    }
    if (!fetched) {
      last_error = std::move(fetched.error());
      if (!partial.resumable() || partial.kept <= kept_before)
        ++failures;
      continue;  // at once, with a new connection
    }
    expect_ok(sys::set_permissions(temporary, installed_mode), "Failed to set exe permissions");
    if (IoResult<void> renamed = sys::rename(temporary, target); !renamed) {
      (void)sys::remove_file(temporary);
      fatal("Error removing file: " + renamed.error().describe());
    }
    // Kept only once the release is in place: a crash between the two renames leaves the
    // previous release's signature, which at worst lets that release back in.
    if (signature) {
      if (IoResult<void> kept = KeptSignature::keep(target, *signature); !kept)
        log::error("shared", "Error keeping the signature of `" + shared::quoted(target) +
                                 "`: " + kept.error().describe());
    }
    return;
  }
  (void)sys::remove_file(temporary);
  progress.abandon();
  log::error("shared", "Error downloading remote file `" + shared::quoted(target) + "` after " +
                           std::to_string(settings.tries) + " tries: " + last_error);
  fail_with_box(
      "Ошибка",
      "Не удалось загрузить удалённый файл после пяти попыток: " + shared::quoted(target) +
          ". \nПроверьте интернет-соединение, отключите антивирус и брандмауер");
}

void install_update(const UpdateSettings& settings, const UpdateResponse& answer,
                    bool from_launcher, const std::string& target) {
  const InstanceLock download_lock = expect_ok(InstanceLock::take("bootstrap-download.lck"),
                                               "unable to get bootstrap instance lock");
  if (!download_lock.single()) {
    fail_with_box("Ошибка",
                  "Лаунчер уже запущен и находится в процессе загрузки обновления. Пожалуйста, "
                  "подождите еще немного!");
  }
  if (!from_launcher) {
    // Only a test: the lock is released again before the download.
    const InstanceLock launcher_lock =
        expect_ok(InstanceLock::take("launcher.lck"), "unable to get launcher instance lock");
    if (!launcher_lock.single())
      fail_with_box("Ошибка", "Нельзя запускать больше одного окна лаунчера одновременно!");
  }

  announce(from_launcher ? "Bootstrap update available. Downloading...\n"
                         : "Launcher update available. Downloading...\n");
  progress::Progress progress(
      std::string("Загрузка обновления ") + (from_launcher ? "прелоадера" : "лаунчера") + "...",
      answer.len);
  download(settings, answer.url, target, progress);
  progress.close();
}

UpdateRequest update_request(bool from_launcher, model::FileSignature bootstrap,
                             std::optional<model::FileSignature> launcher) {
  const auto [os, is_64_bit] = os::determine();
  return {
      .bootstrap = std::move(bootstrap),
      .launcher = std::move(launcher),
      .os = os::get_name(os),
      .is_64_bit = is_64_bit,
      .from_launcher = from_launcher,
  };
}

void check_and_install(const UpdateSettings& settings, const UpdateRequest& request,
                       std::optional<http::PreparedRequest> prepared_primary,
                       const std::string& target) {
  const UpdateResponse answer = check_for_update(settings, request, std::move(prepared_primary));
  if (answer.url.empty())
    return;
  install_update(settings, answer, request.from_launcher, target);
}

}  // namespace

struct UpdateCheck::State {
  UpdateSettings settings;
  bool from_launcher;
  std::optional<http::PreparedRequest> primary;
};

UpdateCheck::UpdateCheck(std::unique_ptr<State> state) : state_(std::move(state)) {}
UpdateCheck::UpdateCheck(UpdateCheck&&) noexcept = default;
UpdateCheck::~UpdateCheck() = default;

UpdateCheck UpdateCheck::begin(bool from_launcher, const model::FileSignature& bootstrap,
                               const std::optional<model::FileSignature>& launcher) {
  return begin(UpdateSettings::built_in(), from_launcher, bootstrap, launcher);
}

UpdateCheck UpdateCheck::begin(const UpdateSettings& settings, bool from_launcher,
                               const model::FileSignature& bootstrap,
                               const std::optional<model::FileSignature>& launcher) {
  auto state = std::make_unique<State>(State{settings, from_launcher, std::nullopt});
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
      update_request(from_launcher, stand_in(bootstrap), std::move(launcher_stand_in)));
  if (auto client = http::Client::create(client_settings(settings.check, settings))) {
    if (auto prepared = std::move(*client).prepare(check_request(settings.primary_endpoint, body)))
      state->primary = std::move(*prepared);
  }
  return UpdateCheck(std::move(state));
}

void download_bootstrap(UpdateCheck check, std::optional<model::FileSignature> launcher,
                        model::FileSignature bootstrap, const std::string& target) {
  UpdateCheck::State& state = *check.state_;
  check_and_install(state.settings,
                    update_request(state.from_launcher, std::move(bootstrap), std::move(launcher)),
                    std::move(state.primary), target);
}

void download_bootstrap(bool from_launcher, std::optional<model::FileSignature> launcher,
                        model::FileSignature bootstrap, const std::string& target) {
  download_bootstrap(UpdateSettings::built_in(), from_launcher, std::move(launcher),
                     std::move(bootstrap), target);
}

void download_bootstrap(const UpdateSettings& settings, bool from_launcher,
                        std::optional<model::FileSignature> launcher,
                        model::FileSignature bootstrap, const std::string& target) {
  check_and_install(settings,
                    update_request(from_launcher, std::move(bootstrap), std::move(launcher)),
                    std::nullopt, target);
}

}  // namespace shared
