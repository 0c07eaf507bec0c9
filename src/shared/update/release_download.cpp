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

#include "base/fatal.h"
#include "base/io_error.h"
#include "base/log.h"
#include "base/quoted.h"
#include "base/system.h"
#include "shared/http/http_client.h"
#include "shared/minisign/prechecked_signature.h"
#include "shared/minisign/release_target.h"
#include "shared/minisign/signature_check.h"
#include "shared/minisign/trailing_file_hash.h"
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
// Only the player may write the download before it is checked and in place.
constexpr mode_t download_mode = 0600;
// How far a body may run past the length the update server announced: a release published
// anew between the check and the download has rarely grown by a quarter, and the fixed part
// keeps small releases workable. More is not the file that was announced, such as a small
// gzip body that unpacks without end.
constexpr std::uint64_t growth_allowed = 1 << 20;

// What a signed release's signature must name, and what is kept of the installed one.
struct SignedRelease {
  minisign::ReleaseTarget target;
  KeptSignature installed;
};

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

// The most bytes the download may write: the announced length and what a body may run past
// it, within the build's limit; the limit alone where no length was announced.
std::uint64_t size_limit(const UpdateSettings& settings, std::uint64_t len) {
  if (len == 0 || len >= settings.size_limit)
    return settings.size_limit;
  return std::min(settings.size_limit, len + len / 4 + growth_allowed);
}

// The temporary file of a download over its tries: the bytes kept so far, and, when the answer
// they came from allows it, how a retry continues.
struct PartialFile {
  explicit PartialFile(std::string path) : path(std::move(path)) {}

  std::string path;
  sys::FileDescriptor file;  // open for reading too, so that what is checked is what was written
  std::uint64_t kept = 0;
  std::optional<ResumeRange> range;
  // For a prehashed signature: the file's hash, read back as it is written. Declared after the
  // file, which it reads, and always dropped before the file is.
  std::optional<minisign::TrailingFileHash> hash;

  bool resumable() const { return range && kept > 0; }

  // A piece written at the end of the file.
  void grew(std::size_t size) {
    kept += size;
    if (hash)
      hash->written(kept);
  }

  // Reads the file back and hashes it from here on, from its start, the part kept included.
  std::expected<void, TryFailure> start_hash();

  // A new, empty file, only the player's: whatever is at the path, a link put there included,
  // is removed first, never followed.
  void start_over(progress::Progress& progress) {
    progress.start_over();
    range.reset();
    kept = 0;
    hash.reset();
    file = {};
    expect_ok(sys::remove_if_present(path), "Error removing file");
    file = expect_ok(sys::create_new(path, download_mode), "Error creating file");
  }

  // Drops what was kept: a file that will not be continued is not left behind.
  void discard() {
    range.reset();
    kept = 0;
    hash.reset();
    file = {};
    (void)sys::remove_if_present(path);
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

std::expected<void, TryFailure> PartialFile::start_hash() {
  auto started = minisign::TrailingFileHash::start(file);
  if (!started)
    return final_failure(started.error().describe());
  hash = std::move(*started);
  hash->written(kept);
  return {};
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
        partial.range->judge(response->head(), partial.kept);
    if (!answer)
      return final_failure(answer.error());
    if (*answer == ResumeRange::Answer::StartsOver)
      partial.start_over(progress);
  } else if (!is_success(response->status())) {
    // An error page is not an executable.
    return final_failure(HttpError::status(response->status(), response->url()).describe());
  }
  if (partial.kept == 0)
    partial.range = ResumeRange::offered_by(response->head());
  return std::move(*response);
}

std::unexpected<TryFailure> too_large(std::uint64_t limit) {
  return final_failure("the file is larger than the " + std::to_string(limit) +
                       " bytes it may have");
}

// Whether a try reads its file back and hashes it as it writes it.
enum class Hashed { No, Yes };

// One try: the rest of the body of url into the partial file, which is then synced to the disk
// and left open, no larger than limit. Only after a failed request or read may the next try
// continue the file.
std::expected<void, TryFailure> fetch(const UpdateSettings& settings, const std::string& url,
                                      std::uint64_t limit, Hashed hashed, PartialFile& partial,
                                      progress::Progress& progress) {
  const bool resuming = partial.resumable();
  std::expected<http::Response, TryFailure> response = answer_for(settings, url, partial, progress);
  if (!response)
    return std::unexpected(std::move(response.error()));
  if (partial.range && partial.range->length() > limit)
    return too_large(limit);
  // After the answer, which may have started the file over.
  if (hashed == Hashed::Yes && !partial.hash) {
    if (auto started = partial.start_hash(); !started)
      return started;
  }
  const auto buffer = std::make_unique_for_overwrite<std::byte[]>(piece_size);
  for (;;) {
    http::HttpResult<std::size_t> count = response->read(std::span(buffer.get(), piece_size));
    if (!count)
      return resumable_failure(count.error().describe());
    if (*count == 0)
      break;
    if (*count > limit - partial.kept)
      return too_large(limit);
    const auto piece = std::span(buffer.get(), *count);
    if (auto written = write_piece(partial.file, piece, progress); !written)
      return final_failure(std::move(written.error()));
    partial.grew(piece.size());
  }
  if (resuming && partial.range && partial.kept != partial.range->length()) {
    return final_failure("the continued file ends at " + std::to_string(partial.kept) + " of " +
                         std::to_string(partial.range->length()) + " bytes");
  }
  if (IoResult<void> synced = sys::sync(partial.file); !synced)
    return final_failure(synced.error().describe());
  return {};
}

// A try's file, fetched and then checked against its signature where there is one. A failed
// check spends the file: the next try starts over.
std::expected<void, TryFailure> fetch_verified(
    const UpdateSettings& settings, const std::string& url, std::uint64_t limit,
    const std::optional<minisign::PrecheckedSignature>& signature, PartialFile& partial,
    progress::Progress& progress) {
  const bool prehashed =
      signature && signature->file().algorithm == minisign::Algorithm::HashedEd25519;
  std::expected<void, TryFailure> fetched =
      fetch(settings, url, limit, prehashed ? Hashed::Yes : Hashed::No, partial, progress);
  if (!fetched || !signature)
    return fetched;
  std::optional<minisign::TrailingFileHash> hash = std::exchange(partial.hash, std::nullopt);
  if (auto verified = verify_download(*signature, partial.file, hash); !verified)
    return final_failure(verified.error().describe());
  return {};
}

UpdateFailure give_up(const UpdateSettings& settings, PartialFile& partial,
                      const std::string& target, const std::string& last_error,
                      progress::Progress& progress) {
  partial.discard();
  progress.abandon();
  log::error("shared", "Error downloading remote file `" + shared::quoted(target) + "` after " +
                           std::to_string(settings.tries) + " tries: " + last_error);
  return UpdateFailure::of(UpdateFailure::Kind::DownloadFailed, target);
}

// Each failed try in the log, with what comes next: the last alone would hide a connection
// that keeps breaking, and why a resumed download started over.
void log_failed_try(const std::string& url, const std::string& reason, const PartialFile& partial,
                    bool tries_left) {
  std::string next = "no try is left";
  if (tries_left) {
    next = partial.resumable() ? "the next continues after byte " + std::to_string(partial.kept)
                               : "the next starts from the beginning";
  }
  log::warn("shared",
            "A try to download " + shared::quoted(url) + " failed: " + reason + "; " + next);
}

// The tries of one download into partial, no larger than limit, each first fetching the
// release's signature when there is an installed one to hold it against. The signature of the
// try that succeeded, or the last try's error. A try that leaves more of the file for the next
// to continue from does not use one up, but every connection for the file counts against the
// limit on them, so that a server that cuts each one short cannot keep the download going for
// ever.
std::expected<std::optional<minisign::PrecheckedSignature>, std::string> run_tries(
    const UpdateSettings& settings, const std::string& url, std::uint64_t limit,
    PartialFile& partial, progress::Progress& progress, const SignedRelease* release) {
  std::string last_error;
  unsigned failures = 0;
  const auto tries_left = [&](unsigned failed, unsigned connection) {
    return failed < settings.tries && connection + 1 < settings.connection_limit;
  };
  for (unsigned connections = 0; failures < settings.tries; ++connections) {
    if (connections == settings.connection_limit) {
      return std::unexpected("no complete file in " + std::to_string(connections) +
                             " connections, " + last_error);
    }
    make_parent_directories(partial.path);
    // The signature comes first: a refused one costs a small request, not the release. Each
    // try asks for it again, so that a release changed meanwhile is checked against its own.
    std::optional<minisign::PrecheckedSignature> signature;
    if (release) {
      auto fetched_signature =
          fetch_release_signature(settings, url, release->target, release->installed);
      if (!fetched_signature) {
        ++failures;
        log_failed_try(url, fetched_signature.error(), partial, tries_left(failures, connections));
        last_error = std::move(fetched_signature.error());
        continue;
      }
      signature = std::move(*fetched_signature);
    }
    if (!partial.resumable())
      partial.start_over(progress);
    const std::uint64_t kept_before = partial.kept;
    std::expected<void, TryFailure> fetched =
        fetch_verified(settings, url, limit, signature, partial, progress);
    if (!fetched) {
      partial.after(fetched.error());
      if (!partial.resumable() || partial.kept <= kept_before)
        ++failures;
      log_failed_try(url, fetched.error().reason, partial, tries_left(failures, connections));
      last_error = std::move(fetched.error().reason);
      if (!partial.resumable())
        partial.discard();
      continue;  // at once, with a new connection
    }
    return signature;
  }
  return std::unexpected(std::move(last_error));
}

}  // namespace

std::expected<minisign::PrecheckedSignature, std::string> fetch_release_signature(
    const UpdateSettings& settings, const std::string& url, const minisign::ReleaseTarget& release,
    const KeptSignature& installed) {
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
  auto signature = minisign::PrecheckedSignature::check(std::move(*text), *settings.update_keys);
  if (!signature)
    return std::unexpected(signature.error().describe());
  // A release for another platform, or another file of the vendor's, is signed as validly.
  if (auto bound = minisign::check_target(signature->file().trusted_comment, release); !bound)
    return std::unexpected(bound.error().describe());
  if (auto allowed = installed.allows(*signature); !allowed)
    return std::unexpected(std::move(allowed.error()));
  return std::move(*signature);
}

std::expected<void, minisign::SignatureError> verify_download(
    const minisign::PrecheckedSignature& signature, const sys::FileDescriptor& file,
    std::optional<minisign::TrailingFileHash>& hash) {
  if (signature.file().algorithm == minisign::Algorithm::HashedEd25519) {
    if (!hash) {
      auto started = minisign::TrailingFileHash::start(file);
      if (!started)
        return std::unexpected(std::move(started.error()));
      hash = std::move(*started);
    }
    auto digest = std::move(*std::exchange(hash, std::nullopt)).finish();
    if (!digest)
      return std::unexpected(std::move(digest.error()));
    return minisign::SignatureCheck::verify_hash(signature.key(), signature, *digest);
  }
  // A legacy signature signs the file itself, which it reads whole.
  hash.reset();
  auto check = minisign::SignatureCheck::create(signature.key());
  if (!check)
    return std::unexpected(std::move(check.error()));
  return std::move(*check).verify(signature, file);
}

void install_download(sys::FileDescriptor file, const std::string& temporary,
                      const std::string& target,
                      const std::optional<minisign::PrecheckedSignature>& signature) {
  // Through the descriptor it was written and checked through.
  expect_ok(sys::set_permissions(file, installed_mode), "Failed to set exe permissions");
  if (IoResult<void> renamed = sys::rename(temporary, target); !renamed) {
    (void)sys::remove_if_present(temporary);
    fatal("Error removing file: " + renamed.error().describe());
  }
  file = {};
  // Kept only once the release is in place: a crash between the two renames leaves the
  // previous release's signature, which at worst lets that release back in.
  if (signature) {
    if (IoResult<void> kept = KeptSignature::keep(target, *signature); !kept)
      log::error("shared", "Error keeping the signature of `" + shared::quoted(target) +
                               "`: " + kept.error().describe());
  }
}

UpdateResult<> download_release(const UpdateSettings& settings, const std::string& url,
                                std::uint64_t len, const minisign::ReleaseTarget& release,
                                const std::string& target, progress::Progress& progress) {
  PartialFile partial(target + ".download");
  std::optional<SignedRelease> signed_release;
  if (settings.update_keys)
    signed_release =
        SignedRelease{release, KeptSignature::read(target, *settings.update_keys, release)};
  auto fetched = run_tries(settings, url, size_limit(settings, len), partial, progress,
                           signed_release ? &*signed_release : nullptr);
  if (!fetched)
    return std::unexpected(give_up(settings, partial, target, fetched.error(), progress));
  install_download(std::move(partial.file), partial.path, target, *fetched);
  return {};
}

std::expected<sys::FileDescriptor, std::string> download_file(const UpdateSettings& settings,
                                                              const std::string& url,
                                                              std::uint64_t len,
                                                              const std::string& path,
                                                              progress::Progress& progress) {
  PartialFile partial(path);
  auto fetched = run_tries(settings, url, size_limit(settings, len), partial, progress, nullptr);
  IoResult<void> rewound = fetched ? sys::rewind(partial.file) : IoResult<void>();
  if (!fetched || !rewound) {
    partial.discard();
    return std::unexpected(fetched ? rewound.error().describe() : std::move(fetched.error()));
  }
  return std::move(partial.file);
}

}  // namespace shared
