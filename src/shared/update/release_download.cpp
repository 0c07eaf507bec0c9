#include "shared/update/release_download.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "shared/error_box.h"
#include "shared/fatal.h"
#include "shared/http/http_client.h"
#include "shared/io_error.h"
#include "shared/log.h"
#include "shared/minisign/prechecked_signature.h"
#include "shared/minisign/signature_check.h"
#include "shared/quoted.h"
#include "shared/system.h"
#include "shared/update/kept_signature.h"
#include "shared/update/resume_range.h"
#include "shared/update/update_client.h"

namespace shared {
namespace {

using http::HttpError;

// As large as the pieces the HTTP client takes from the socket: few writes, memory that does not
// grow with the file.
constexpr std::size_t piece_size = 256 << 10;
constexpr mode_t installed_mode = 0755;
// A minisign signature file is a few hundred bytes, its comments included.
constexpr std::size_t signature_size_limit = 64 << 10;

// Why a try failed, and whether the next may continue the part of the file kept so far.
struct TryFailure {
  enum class Resume { Yes, No } resume;
  std::string reason;
};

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

  // After a failed try: what it kept is continued by the next only where the failure allows.
  void after(const TryFailure& failure) {
    if (failure.resume == TryFailure::Resume::No)
      range.reset();
  }
};

std::unexpected<TryFailure> resumable_failure(std::string reason) {
  return std::unexpected(TryFailure{TryFailure::Resume::Yes, std::move(reason)});
}

std::unexpected<TryFailure> final_failure(std::string reason) {
  return std::unexpected(TryFailure{TryFailure::Resume::No, std::move(reason)});
}

// The answer to a try, judged: for a retry that continues the file, whether it does; otherwise
// whether it is a success. The file starts over where the answer brings the whole file again.
std::expected<http::Response, TryFailure> answer_for(const UpdateSettings& settings,
                                                     const std::string& url, PartialFile& partial,
                                                     progress::Progress& progress) {
  const bool resuming = partial.resumable();
  http::HttpResult<http::Response> response =
      resuming ? get(download_client(settings), partial.range->url(),
                     partial.range->request_headers(partial.kept))
               : get(download_client(settings), url);
  if (!response)
    return resumable_failure(response.error().describe());
  if (resuming) {
    const std::expected<ResumeRange::Answer, std::string> answer =
        partial.range->judge(*response, partial.kept);
    if (!answer)
      return final_failure(answer.error());
    if (*answer == ResumeRange::Answer::StartsOver)
      partial.start_over(settings, progress);
  } else if (!is_success(response->status())) {
    // An error page is not an executable.
    return final_failure(HttpError::status(response->status(), response->url()).describe());
  }
  if (partial.kept == 0)
    partial.range = ResumeRange::offered_by(*response);
  return std::move(*response);
}

// One try: the rest of the body of url into the partial file, which is then synced to the disk
// and closed, each piece also fed to the signature check when there is one. Only after a failed
// request or read may the next try continue the file.
std::expected<void, TryFailure> fetch(const UpdateSettings& settings, const std::string& url,
                                      PartialFile& partial, progress::Progress& progress) {
  const bool resuming = partial.resumable();
  std::expected<http::Response, TryFailure> response = answer_for(settings, url, partial, progress);
  if (!response)
    return std::unexpected(std::move(response.error()));
  const auto buffer = std::make_unique_for_overwrite<std::byte[]>(piece_size);
  for (;;) {
    http::HttpResult<std::size_t> count = response->read(std::span(buffer.get(), piece_size));
    if (!count)
      return resumable_failure(count.error().describe());
    if (*count == 0)
      break;
    const auto piece = std::span(buffer.get(), *count);
    if (auto written = write_piece(partial.file, piece, progress); !written)
      return final_failure(std::move(written.error()));
    if (partial.check)
      partial.check->update(piece);
    partial.kept += piece.size();
  }
  if (resuming && partial.range && partial.kept != partial.range->length()) {
    return final_failure("the continued file ends at " + std::to_string(partial.kept) + " of " +
                         std::to_string(partial.range->length()) + " bytes");
  }
  if (IoResult<void> synced = sys::sync(partial.file); !synced)
    return final_failure(synced.error().describe());
  if (IoResult<void> closed = partial.file.close(); !closed)
    return final_failure(closed.error().describe());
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

// A try's file, fetched and then checked against its signature where there is one. The check
// is spent either way: a try after a failed one starts over.
std::expected<void, TryFailure> fetch_verified(
    const UpdateSettings& settings, const std::string& url,
    const std::optional<minisign::PrecheckedSignature>& signature, PartialFile& partial,
    progress::Progress& progress) {
  std::expected<void, TryFailure> fetched = fetch(settings, url, partial, progress);
  if (!fetched || !partial.check)
    return fetched;
  if (auto verified = std::move(*partial.check).verify(*signature, partial.path); !verified)
    return final_failure(verified.error().describe());
  return {};
}

// The complete download takes target's place, and then its signature is kept.
void install(const std::string& temporary, const std::string& target,
             const std::optional<minisign::PrecheckedSignature>& signature) {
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
}

[[noreturn]] void give_up(const UpdateSettings& settings, const std::string& temporary,
                          const std::string& target, const std::string& last_error,
                          progress::Progress& progress) {
  (void)sys::remove_file(temporary);
  progress.abandon();
  log::error("shared", "Error downloading remote file `" + shared::quoted(target) + "` after " +
                           std::to_string(settings.tries) + " tries: " + last_error);
  fail_with_box(
      "Ошибка",
      "Не удалось загрузить удалённый файл после пяти попыток: " + shared::quoted(target) +
          ". \nПроверьте интернет-соединение, отключите антивирус и брандмауер");
}

}  // namespace

void download_release(const UpdateSettings& settings, const std::string& url,
                      const std::string& target, progress::Progress& progress) {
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
    std::expected<void, TryFailure> fetched =
        fetch_verified(settings, url, signature, partial, progress);
    if (!fetched) {
      partial.after(fetched.error());
      last_error = std::move(fetched.error().reason);
      if (!partial.resumable() || partial.kept <= kept_before)
        ++failures;
      continue;  // at once, with a new connection
    }
    install(temporary, target, signature);
    return;
  }
  give_up(settings, temporary, target, last_error, progress);
}

}  // namespace shared
