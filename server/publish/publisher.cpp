#include "server/publish/publisher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "base/instance_lock.h"
#include "base/mapped_file.h"
#include "base/quoted.h"
#include "base/sha1.h"
#include "base/small_file.h"
#include "base/system.h"
#include "server/folder/file_into_place.h"
#include "server/folder/release_folder.h"
#include "server/folder/release_layout.h"
#include "server/publish/incoming_release.h"
#include "server/publish/patch_builder.h"
#include "server/publish/release_pruning.h"
#include "server/rollout/rollout_file.h"
#include "shared/minisign/prechecked_signature.h"
#include "shared/minisign/public_key.h"
#include "shared/minisign/release_target.h"
#include "shared/minisign/signature_check.h"
#include "shared/minisign/signature_file.h"

namespace update_server {
namespace {

namespace fs = std::filesystem;
using Unexpected = std::unexpected<std::string>;
using Report = std::function<void(std::string_view)>;

// A patch is worth its request only when it saves a good part of the full file.
constexpr std::uint64_t kept_patch_percent = 60;
// Far beyond a minisign signature or public key file.
constexpr std::size_t small_file_limit = 64 << 10;

struct NewRelease {
  IncomingRelease copy;
  std::optional<std::string> signature;  // the signature file's text
  std::string signature_folder;
};

std::string io_failure(const std::string& what, const shared::IoError& error) {
  return what + ": " + error.describe();
}

std::string sha1_of_text(const std::string& text) {
  shared::Sha1Digest digest;
  digest.update(std::as_bytes(std::span(text)));
  return std::move(digest).finish();
}

std::expected<NewRelease, std::string> read_new_release(const PublishOptions& options,
                                                        const std::string& root) {
  std::optional<std::string> signature;
  const std::string signature_file = options.signature_file.value_or(options.file + ".minisig");
  if (options.signature_file || shared::sys::exists(signature_file)) {
    auto text = shared::read_small_file(signature_file, small_file_limit);
    if (!text)
      return Unexpected(io_failure("signature " + shared::quoted(signature_file), text.error()));
    signature = std::move(*text);
  }
  auto copy = IncomingRelease::copy(options.file, root + "/" + options.os + "/.release.new");
  if (!copy)
    return Unexpected(copy.error());
  std::string folder = signature_folder(signature ? std::optional(sha1_of_text(*signature))
                                                  : std::optional<std::string>());
  return NewRelease{std::move(*copy), std::move(signature), std::move(folder)};
}

std::expected<shared::minisign::PublicKey, std::string> read_public_key(const std::string& path) {
  auto text = shared::read_small_file(path, small_file_limit);
  if (!text)
    return Unexpected(io_failure("public key " + shared::quoted(path), text.error()));
  // minisign's key file: an untrusted comment line, then the key in base64.
  const auto line_start = text->find('\n');
  std::string_view line = line_start == std::string::npos
                              ? std::string_view{}
                              : std::string_view(*text).substr(line_start + 1);
  line = line.substr(0, line.find_first_of("\r\n"));
  auto key = shared::minisign::PublicKey::parse(line);
  if (!key)
    return Unexpected("public key " + shared::quoted(path) + ": " + key.error().describe());
  return *key;
}

// A release that the key does not sign is never published. The copy is checked, through its
// own descriptor, as it will be published.
std::expected<void, std::string> verify_signature(const NewRelease& release,
                                                  const std::string& key_file) {
  if (!release.signature)
    return Unexpected("the release has no signature to check with " + shared::quoted(key_file));
  auto key = read_public_key(key_file);
  if (!key)
    return Unexpected(key.error());
  auto signature = shared::minisign::PrecheckedSignature::check(*release.signature, *key);
  if (!signature)
    return Unexpected("the signature does not verify: " + signature.error().describe());
  auto check = shared::minisign::SignatureCheck::create(*key);
  if (!check)
    return Unexpected(check.error().describe());
  check->update(release.copy.bytes());
  if (auto verified = std::move(*check).verify(*signature, release.copy.file()); !verified)
    return Unexpected("the signature does not verify: " + verified.error().describe());
  return {};
}

// Bootstraps take a signature only for the release it names, in its trusted comment, as the
// launcher of this platform; one that names another would be refused by every one of them.
std::expected<void, std::string> check_signature_names_release(const NewRelease& release,
                                                               const std::string& os) {
  auto signature = shared::minisign::SignatureFile::parse(*release.signature);
  if (!signature)
    return Unexpected("the signature: " + signature.error().describe());
  if (auto bound = shared::minisign::check_target(signature->trusted_comment, {"launcher", os});
      !bound) {
    return Unexpected("the signature is not for the launcher of " + shared::quoted(os) + ": " +
                      bound.error().describe() +
                      " (sign it with -t \"timestamp:<now>\tfile:" + "launcher\tos:" + os + "\")");
  }
  return {};
}

std::expected<void, std::string> make_folder(const std::string& path) {
  if (auto made = shared::sys::make_directories(path); !made)
    return Unexpected(io_failure("creating " + shared::quoted(path), made.error()));
  return {};
}

// The release and its signature in their folder. One that a run cut short put there stays: it
// was renamed there whole.
std::expected<void, std::string> put_under_its_name(const std::string& root, const std::string& os,
                                                    NewRelease& release, PublishedUrls& urls) {
  const std::string named = content_named_path(os, release.copy.sha1(), release.signature_folder);
  const std::string path = root + "/" + named;
  if (auto made = make_folder(fs::path(path).parent_path()); !made)
    return made;
  if (release.signature) {
    if (!shared::sys::exists(path + ".minisig")) {
      if (auto written = write_into_place(path + ".minisig",
                                          std::as_bytes(std::span(*release.signature)), 0644);
          !written)
        return written;
    }
  }
  if (!shared::sys::exists(path)) {
    if (auto placed = release.copy.place(path); !placed)
      return placed;
  }
  urls.added.push_back(url_path(named));
  if (release.signature)
    urls.added.push_back(url_path(named + ".minisig"));
  return {};
}

// The launcher in place, if any: its SHA-1, its signature's folder name and a mapping of the
// very file hashed.
struct CurrentRelease {
  std::string sha1;
  std::string signature_folder;
  shared::MappedFile bytes;
};

std::expected<std::string, std::string> signature_folder_in_place(const std::string& root,
                                                                  const std::string& os) {
  const std::string path = root + "/" + current_release_path(os) + ".minisig";
  auto text = shared::read_small_file(path, small_file_limit);
  if (!text && text.error().kind() == shared::ErrorKind::NotFound)
    return signature_folder(std::nullopt);
  if (!text)
    return Unexpected(io_failure("the signature in place", text.error()));
  return signature_folder(sha1_of_text(*text));
}

std::expected<std::optional<CurrentRelease>, std::string> read_current(const std::string& root,
                                                                       const std::string& os) {
  const std::string path = root + "/" + current_release_path(os);
  auto file = shared::sys::open_read(path);
  if (!file && file.error().kind() == shared::ErrorKind::NotFound)
    return std::nullopt;
  if (!file)
    return Unexpected(io_failure("the launcher in place", file.error()));
  auto bytes = shared::MappedFile::map(*file);
  if (!bytes)
    return Unexpected(io_failure("the launcher in place", bytes.error()));
  auto folder = signature_folder_in_place(root, os);
  if (!folder)
    return Unexpected(folder.error());
  shared::Sha1Digest digest;
  digest.update(bytes->bytes());
  return CurrentRelease{std::move(digest).finish(), std::move(*folder), std::move(*bytes)};
}

// The launcher being replaced joins the previous releases, as the newest of them.
std::expected<void, std::string> keep_as_previous(const std::string& root, const std::string& os,
                                                  const CurrentRelease& current) {
  const std::string folder = root + "/" + previous_folder(os);
  if (auto made = make_folder(folder); !made)
    return made;
  const std::string path = folder + "/" + current.sha1;
  if (shared::sys::exists(path)) {
    if (::utimensat(AT_FDCWD, path.c_str(), nullptr, 0) != 0)
      return Unexpected(
          io_failure("touching " + shared::quoted(path), shared::IoError::last_os_error()));
    return {};
  }
  return write_into_place(path, current.bytes.bytes(), 0755);
}

std::string percent_text(std::uint64_t part, std::uint64_t whole) {
  const std::uint64_t tenths = whole == 0 ? 0 : part * 1000 / whole;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " %";
}

// Writes the patch into temporary, checks it by applying it, and tells its size.
std::expected<std::uint64_t, std::string> write_checked_patch(std::span<const std::byte> base,
                                                              std::span<const std::byte> release,
                                                              const std::string& temporary) {
  auto patch = shared::sys::open_write(temporary, 0644);
  if (!patch)
    return Unexpected(patch.error().describe());
  if (auto built = build_zstd_patch(base, release, *patch); !built)
    return Unexpected(built.error());
  auto readable = shared::sys::open_read(temporary);
  if (!readable)
    return Unexpected(readable.error().describe());
  if (auto verified = verify_zstd_patch(base, release, *readable); !verified)
    return Unexpected(verified.error());
  const auto size = shared::sys::file_size(*readable);
  if (!size)
    return Unexpected(size.error().describe());
  shared::IoResult<void> done = shared::sys::sync(*patch);
  if (done)
    done = patch->close();
  if (!done)
    return Unexpected(done.error().describe());
  return *size;
}

// The patch from one previous release to the new one, built, applied to check it, and
// renamed into place only when it is small enough to be worth it. One already there, renamed
// there whole by an earlier run, is kept as it is: its URL keeps its bytes.
std::expected<void, std::string> build_patch(const std::string& root, const std::string& os,
                                             const std::string& base_sha1,
                                             const NewRelease& release, const Report& report,
                                             PublishedUrls& urls) {
  const std::string relative = patch_path(os, base_sha1, release.copy.sha1());
  const std::string path = root + "/" + relative;
  if (shared::sys::exists(path)) {
    report("patch from " + base_sha1 + ": in place");
    return {};
  }
  const std::string base_path = root + "/" + previous_folder(os) + "/" + base_sha1;
  auto base_file = shared::sys::open_read(base_path);
  if (!base_file)
    return Unexpected(io_failure("previous release " + base_sha1, base_file.error()));
  auto base = shared::MappedFile::map(*base_file);
  if (!base)
    return Unexpected(io_failure("previous release " + base_sha1, base.error()));
  const std::string temporary = temporary_beside(path);
  auto size = write_checked_patch(base->bytes(), release.copy.bytes(), temporary);
  const std::uint64_t release_size = release.copy.bytes().size();
  const bool worth_it = size && *size * 100 < release_size * kept_patch_percent;
  shared::IoResult<void> renamed;
  if (worth_it)
    renamed = shared::sys::rename(temporary, path);
  if (!worth_it || !renamed)
    (void)shared::sys::remove_file(temporary);
  if (!size)
    return Unexpected("patch from " + base_sha1 + ": " + size.error());
  if (!renamed)
    return Unexpected("patch from " + base_sha1 + ": " + renamed.error().describe());
  const std::string figures =
      std::to_string(*size) + " bytes, " + percent_text(*size, release_size) + " of the release";
  if (!worth_it) {
    report("no patch from " + base_sha1 + ": " + figures + ", not under " +
           std::to_string(kept_patch_percent) + " %");
    return {};
  }
  report("patch from " + base_sha1 + ": " + figures);
  urls.added.push_back(url_path(relative));
  return {};
}

// The signature, then the release, renamed into place: a check sees the old release or the
// new one, and either one's URL names its own content and signature.
std::expected<void, std::string> put_in_place(const std::string& root, const std::string& os,
                                              const NewRelease& release, PublishedUrls& urls) {
  const std::string current = root + "/" + current_release_path(os);
  if (release.signature) {
    if (auto written = write_into_place(current + ".minisig",
                                        std::as_bytes(std::span(*release.signature)), 0644);
        !written)
      return written;
  }
  // A second name for the file in its folder, so the bytes are not written again.
  const std::string temporary = temporary_beside(current);
  (void)shared::sys::remove_file(temporary);
  const std::string named =
      root + "/" + content_named_path(os, release.copy.sha1(), release.signature_folder);
  if (::link(named.c_str(), temporary.c_str()) == 0) {
    if (auto renamed = shared::sys::rename(temporary, current); !renamed) {
      (void)shared::sys::remove_file(temporary);
      return Unexpected(io_failure("renaming the release into place", renamed.error()));
    }
  } else if (auto written = write_into_place(current, release.copy.bytes(), 0755); !written) {
    return written;
  }
  // An unsigned release must not be paired with the signature of the one it replaces.
  if (!release.signature)
    (void)shared::sys::remove_file(current + ".minisig");
  urls.changed.push_back(url_path(current_release_path(os)));
  urls.changed.push_back(url_path(current_release_path(os) + ".minisig"));
  return {};
}

// The release that players outside a rollout's share are sent, while there is one.
std::expected<std::optional<ReleaseInPlace>, std::string> stable_release(
    const std::string& root, const std::string& os, const ReleaseInPlace& release) {
  const auto rollout = read_rollout_state(root, os);
  if (!rollout)
    return Unexpected(rollout.error());
  if (!*rollout || (*rollout)->release != release.sha1 || reaches_everyone(**rollout) ||
      (*rollout)->stable.empty())
    return std::nullopt;
  return ReleaseInPlace{(*rollout)->stable, (*rollout)->stable_signature_folder};
}

// What the release in place no longer needs: retired now, removed once its grace is over.
std::expected<void, std::string> prune(const std::string& root, const std::string& os,
                                       const ReleaseInPlace& release, std::chrono::seconds grace,
                                       const Report& report, PublishedUrls& urls) {
  const auto stable = stable_release(root, os, release);
  if (!stable)
    return Unexpected(stable.error());
  auto pruned = prune_platform_folder(root, os, release, *stable, grace);
  if (!pruned)
    return Unexpected(pruned.error());
  for (std::string& path : pruned->retired)
    urls.retired.push_back(url_path(path));
  for (std::string& path : pruned->removed)
    urls.removed.push_back(url_path(path));
  if (!pruned->retired.empty())
    report("retired " + std::to_string(pruned->retired.size()) +
           " files no longer needed; they go once retired for " + std::to_string(grace.count()) +
           " s");
  if (!pruned->removed.empty())
    report("removed " + std::to_string(pruned->removed.size()) + " retired files");
  return {};
}

// The patches from the kept previous releases, then the release in place.
std::expected<void, std::string> publish_with_patches(const std::string& root,
                                                      const std::string& os,
                                                      const NewRelease& release,
                                                      const RolloutState& rollout,
                                                      const Report& report, PublishedUrls& urls) {
  auto bases = previous_releases(root, os);
  if (!bases)
    return Unexpected(bases.error());
  std::erase(*bases, release.copy.sha1());
  if (bases->size() > kept_previous_releases)
    bases->resize(kept_previous_releases);
  if (!bases->empty()) {
    if (auto made = make_folder(root + "/" + patch_folder(os)); !made)
      return made;
  }
  for (const auto& base : *bases) {
    if (auto built = build_patch(root, os, base, release, report, urls); !built)
      return built;
  }
  // The state first: between the two, the release it replaces goes to nobody more.
  if (auto written = write_rollout_state(root, os, rollout); !written)
    return written;
  if (auto placed = put_in_place(root, os, release, urls); !placed)
    return placed;
  report("published " + content_named_path(os, release.copy.sha1(), release.signature_folder) +
         " (" + std::to_string(release.copy.bytes().size()) + " bytes)");
  if (!reaches_everyone(rollout)) {
    report("rollout: offered to " + std::to_string(rollout.percent) + " % of players, " +
           (rollout.stable.empty() ? "none" : rollout.stable) + " to the others");
  }
  return {};
}

// The platform's folder, and the lock that makes this the only publish or prune in it.
std::expected<shared::InstanceLock, std::string> lock_platform(const std::string& root,
                                                               const std::string& os) {
  if (os.empty() || os.find('/') != std::string::npos || os.starts_with("."))
    return Unexpected("not a platform name: " + shared::quoted(os));
  if (auto made = make_folder(root + "/" + os); !made)
    return Unexpected(made.error());
  // Publishing twice at once would prune what the other just wrote.
  auto lock = shared::InstanceLock::take(root + "/" + os + "/.publish.lck");
  if (!lock)
    return Unexpected(io_failure("the publish lock", lock.error()));
  if (!lock->single())
    return Unexpected("another release is being published for " + shared::quoted(os));
  return std::move(*lock);
}

}  // namespace

std::expected<void, std::string> publish_release(const PublishOptions& options,
                                                 const Report& report, PublishedUrls& urls) {
  const auto folder = ReleaseFolder::open(options.folder);
  if (!folder)
    return Unexpected(folder.error());
  const std::string& root = folder->root();
  const std::string& os = options.os;
  auto lock = lock_platform(root, os);
  if (!lock)
    return Unexpected(lock.error());

  auto release = read_new_release(options, root);
  if (!release)
    return Unexpected(release.error());
  if (release->signature) {
    if (auto named = check_signature_names_release(*release, os); !named)
      return named;
  }
  if (options.public_key_file) {
    if (auto verified = verify_signature(*release, *options.public_key_file); !verified)
      return verified;
    report("signature verified");
  }
  auto current = read_current(root, os);
  if (!current)
    return Unexpected(current.error());
  const ReleaseInPlace published{release->copy.sha1(), release->signature_folder};
  // In place, and in its folder: a folder of an earlier layout or one removed by hand is made.
  if (*current && (*current)->sha1 == published.sha1 &&
      (*current)->signature_folder == published.signature_folder &&
      shared::sys::exists(root + "/" +
                          content_named_path(os, published.sha1, published.signature_folder))) {
    report("already in place: " + published.sha1);
  } else {
    if (auto named = put_under_its_name(root, os, *release, urls); !named)
      return named;
    // A release signed again stays where it is; only its signature is new.
    if (*current && (*current)->sha1 != published.sha1) {
      if (auto kept = keep_as_previous(root, os, **current); !kept)
        return kept;
    }
    const auto rollout = read_rollout_state(root, os);
    if (!rollout)
      return Unexpected(rollout.error());
    const ReplacedRelease replaced =
        *current ? ReplacedRelease{(*current)->sha1, (*current)->signature_folder}
                 : ReplacedRelease{};
    const RolloutState next =
        next_rollout_state(*rollout, replaced, published.sha1, options.rollout_percent);
    if (auto placed = publish_with_patches(root, os, *release, next, report, urls); !placed)
      return placed;
  }
  return prune(root, os, published, options.grace, report, urls);
}

std::expected<void, std::string> prune_releases(const std::string& folder_path,
                                                const std::string& os, std::chrono::seconds grace,
                                                const Report& report, PublishedUrls& urls) {
  const auto folder = ReleaseFolder::open(folder_path);
  if (!folder)
    return Unexpected(folder.error());
  const std::string& root = folder->root();
  auto lock = lock_platform(root, os);
  if (!lock)
    return Unexpected(lock.error());
  auto current = read_current(root, os);
  if (!current)
    return Unexpected(current.error());
  if (!*current) {
    report("no release in place for " + shared::quoted(os));
    return {};
  }
  return prune(root, os, {(*current)->sha1, (*current)->signature_folder}, grace, report, urls);
}

}  // namespace update_server
