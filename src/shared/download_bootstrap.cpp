#include "shared/download_bootstrap.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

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
  return {limits.connect, limits.request, settings.ca_file};
}

// Why one endpoint gave no answer: its request could not be sent, or its answer not read.
struct CheckFailure {
  enum class Stage { Sending, Reading } stage;
  HttpError error;
};

std::expected<UpdateResponse, CheckFailure> ask(const UpdateSettings& settings,
                                                const std::string& endpoint,
                                                const std::string& request_body) {
  http::Client client = unwrap(http::Client::create(client_settings(settings.check, settings)));
  http::HttpResult<http::Response> response = std::move(client).send({
      .method = http::Method::Post,
      .url = endpoint + std::string(check_path),
      .headers = {{"content-type", "application/json"},
                  {"user-agent", std::string(browser_identification)}},
      .body = request_body,
  });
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

// The primary endpoint's answer, else the fallback's; only the fallback's failure is shown.
UpdateResponse check_for_update(const UpdateSettings& settings, const UpdateRequest& request) {
  const std::string body = encode_update_request(request);
  if (auto answer = ask(settings, settings.primary_endpoint, body))
    return std::move(*answer);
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

// The release and its signature are asked for alike: one client each, the same header.
http::HttpResult<http::Response> get(http::Client client, const std::string& url) {
  return std::move(client).send({
      .method = http::Method::Get,
      .url = url,
      .headers = {{"user-agent", std::string(browser_identification)}},
      .body = {},
  });
}

bool is_success(int status) {
  return status >= 200 && status <= 299;
}

// One try: the whole body of url into file, synced to the disk and closed, each piece also fed
// to the signature check when there is one. The error is the description of what failed.
std::expected<void, std::string> fetch(http::Client client, const std::string& url,
                                       sys::FileDescriptor& file, progress::Progress& progress,
                                       minisign::SignatureCheck* check) {
  http::HttpResult<http::Response> response = get(std::move(client), url);
  if (!response)
    return std::unexpected(response.error().describe());
  // An error page is not an executable.
  if (!is_success(response->status()))
    return std::unexpected(HttpError::status(response->status(), response->url()).describe());

  const auto buffer = std::make_unique_for_overwrite<std::byte[]>(piece_size);
  for (;;) {
    http::HttpResult<std::size_t> count = response->read(std::span(buffer.get(), piece_size));
    if (!count)
      return std::unexpected(count.error().describe());
    if (*count == 0)
      break;
    const auto piece = std::span(buffer.get(), *count);
    if (auto written = write_piece(file, piece, progress); !written)
      return written;
    if (check != nullptr)
      check->update(piece);
  }
  if (IoResult<void> synced = sys::sync(file); !synced)
    return std::unexpected(synced.error().describe());
  if (IoResult<void> closed = file.close(); !closed)
    return std::unexpected(closed.error().describe());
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
  std::optional<KeptSignature> installed;
  if (settings.update_key)
    installed = KeptSignature::read(target, *settings.update_key);
  std::string last_error;
  for (unsigned attempt = 1; attempt <= settings.tries; ++attempt) {
    make_parent_directories(target);
    // The signature comes first: a refused one costs a small request, not the release.
    std::optional<minisign::PrecheckedSignature> signature;
    std::optional<minisign::SignatureCheck> check;
    if (settings.update_key) {
      auto fetched_signature = fetch_signature(settings, url, *installed);
      if (!fetched_signature) {
        last_error = std::move(fetched_signature.error());
        continue;
      }
      signature = std::move(*fetched_signature);
      check.emplace(unwrap(minisign::SignatureCheck::create(*settings.update_key)));
    }
    http::Client client = download_client(settings);
    sys::FileDescriptor file = expect_ok(sys::open_write(temporary, 0666), "Error creating file");
    std::expected<void, std::string> fetched =
        fetch(std::move(client), url, file, progress, check ? &*check : nullptr);
    if (fetched && check) {
      if (auto verified = std::move(*check).verify(*signature, temporary); !verified)
        fetched = std::unexpected(verified.error().describe());
    }
    if (!fetched) {
      last_error = std::move(fetched.error());
      continue;  // at once, with a new connection and an emptied file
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

}  // namespace

void download_bootstrap(bool from_launcher, std::optional<model::FileSignature> launcher,
                        model::FileSignature bootstrap, const std::string& target) {
  download_bootstrap(UpdateSettings::built_in(), from_launcher, std::move(launcher),
                     std::move(bootstrap), target);
}

void download_bootstrap(const UpdateSettings& settings, bool from_launcher,
                        std::optional<model::FileSignature> launcher,
                        model::FileSignature bootstrap, const std::string& target) {
  const auto [os, is_64_bit] = os::determine();
  const UpdateResponse answer = check_for_update(settings, {
                                                               .bootstrap = std::move(bootstrap),
                                                               .launcher = std::move(launcher),
                                                               .os = os::get_name(os),
                                                               .is_64_bit = is_64_bit,
                                                               .from_launcher = from_launcher,
                                                           });
  if (answer.url.empty())
    return;
  install_update(settings, answer, from_launcher, target);
}

}  // namespace shared
