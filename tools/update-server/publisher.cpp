#include "publisher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>
#include <vector>

#include "into_place.h"
#include "patch_builder.h"
#include "release_folder.h"
#include "release_layout.h"
#include "rollout_file.h"
#include "shared/instance_lock.h"
#include "shared/mapped_file.h"
#include "shared/minisign/prechecked_signature.h"
#include "shared/minisign/public_key.h"
#include "shared/minisign/release_target.h"
#include "shared/minisign/signature_check.h"
#include "shared/minisign/signature_file.h"
#include "shared/quoted.h"
#include "shared/sha1.h"
#include "shared/sha1_text.h"
#include "shared/small_file.h"
#include "shared/system.h"

namespace update_server {
namespace {

namespace fs = std::filesystem;
using shared::sys::FileDescriptor;
using Unexpected = std::unexpected<std::string>;

// A patch is worth its request only when it saves a good part of the full file.
constexpr std::uint64_t kept_patch_percent = 60;
// Far beyond a minisign signature or public key file.
constexpr std::size_t small_file_limit = 64 << 10;

struct NewRelease {
  std::string path;
  FileDescriptor file;
  shared::MappedFile bytes;
  std::string sha1;
  std::optional<std::string> signature;  // the signature file's text
};

std::string io_failure(const std::string& what, const shared::IoError& error) {
  return what + ": " + error.describe();
}

std::expected<NewRelease, std::string> read_new_release(const PublishOptions& options) {
  auto file = shared::sys::open_read(options.file);
  if (!file)
    return Unexpected(io_failure("release " + shared::quoted(options.file), file.error()));
  auto bytes = shared::MappedFile::map(*file);
  if (!bytes)
    return Unexpected(io_failure("release " + shared::quoted(options.file), bytes.error()));
  shared::Sha1Digest digest;
  digest.update(bytes->bytes());
  NewRelease release{options.file, std::move(*file), std::move(*bytes), std::move(digest).finish(),
                     std::nullopt};
  const std::string signature_file = options.signature_file.value_or(options.file + ".minisig");
  if (options.signature_file || shared::sys::exists(signature_file)) {
    auto text = shared::read_small_file(signature_file, small_file_limit);
    if (!text)
      return Unexpected(io_failure("signature " + shared::quoted(signature_file), text.error()));
    release.signature = std::move(*text);
  }
  return release;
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

// A release that the key does not sign is never published.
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
  check->update(release.bytes.bytes());
  const auto file = shared::sys::open_read(release.path);
  if (!file)
    return Unexpected(io_failure("the release", file.error()));
  if (auto verified = std::move(*check).verify(*signature, *file); !verified)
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

// The release and its signature under the release's SHA-1.
std::expected<void, std::string> put_under_its_name(const std::string& root, const std::string& os,
                                                    const NewRelease& release) {
  const std::string path = root + "/" + content_named_path(os, release.sha1);
  if (auto made = make_folder(fs::path(path).parent_path()); !made)
    return made;
  if (auto written = write_into_place(path, release.bytes.bytes(), 0755); !written)
    return written;
  if (release.signature)
    return write_into_place(path + ".minisig", std::as_bytes(std::span(*release.signature)), 0644);
  (void)shared::sys::remove_file(path + ".minisig");
  return {};
}

// The launcher in place, if any: its SHA-1 and a mapping of the very file hashed.
struct CurrentRelease {
  std::string sha1;
  shared::MappedFile bytes;
};

std::expected<std::optional<CurrentRelease>, std::string> read_current(const std::string& root,
                                                                       const std::string& os) {
  const std::string path = root + "/" + current_release_path(os);
  if (!shared::sys::exists(path))
    return std::nullopt;
  auto file = shared::sys::open_read(path);
  if (!file)
    return Unexpected(io_failure("the launcher in place", file.error()));
  auto bytes = shared::MappedFile::map(*file);
  if (!bytes)
    return Unexpected(io_failure("the launcher in place", bytes.error()));
  shared::Sha1Digest digest;
  digest.update(bytes->bytes());
  return CurrentRelease{std::move(digest).finish(), std::move(*bytes)};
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

// The previous releases' SHA-1s, the most recently replaced first.
std::vector<std::string> previous_releases(const std::string& root, const std::string& os) {
  std::vector<std::pair<fs::file_time_type, std::string>> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(root + "/" + previous_folder(os), error)) {
    const std::string name = entry.path().filename().string();
    std::error_code entry_error;
    if (shared::is_sha1_text(name) && entry.is_regular_file(entry_error))
      found.emplace_back(entry.last_write_time(entry_error), name);
  }
  std::ranges::sort(found, std::greater{});
  std::vector<std::string> names;
  for (auto& [time, name] : found)
    names.push_back(std::move(name));
  return names;
}

std::string percent_text(std::uint64_t part, std::uint64_t whole) {
  const std::uint64_t tenths = whole == 0 ? 0 : part * 1000 / whole;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " %";
}

// The patch from one previous release to the new one, built, applied to check it, and
// renamed into place only when it is small enough to be worth it. Whether it was kept.
std::expected<bool, std::string> build_patch(const std::string& root, const std::string& os,
                                             const std::string& base_sha1,
                                             const NewRelease& release,
                                             const std::function<void(std::string_view)>& report) {
  const std::string base_path = root + "/" + previous_folder(os) + "/" + base_sha1;
  auto base_file = shared::sys::open_read(base_path);
  if (!base_file)
    return Unexpected(io_failure("previous release " + base_sha1, base_file.error()));
  auto base = shared::MappedFile::map(*base_file);
  if (!base)
    return Unexpected(io_failure("previous release " + base_sha1, base.error()));
  const std::string path = root + "/" + patch_path(os, base_sha1, release.sha1);
  const std::string temporary =
      fs::path(path).parent_path() / ("." + fs::path(path).filename().string() + ".new");
  const auto failed = [&](std::string error) {
    (void)shared::sys::remove_file(temporary);
    return Unexpected("patch from " + base_sha1 + ": " + std::move(error));
  };
  auto patch = shared::sys::open_write(temporary, 0644);
  if (!patch)
    return failed(patch.error().describe());
  if (auto built = build_zstd_patch(base->bytes(), release.bytes.bytes(), *patch); !built)
    return failed(built.error());
  auto readable = shared::sys::open_read(temporary);
  if (!readable)
    return failed(readable.error().describe());
  if (auto verified = verify_zstd_patch(base->bytes(), release.bytes.bytes(), *readable); !verified)
    return failed(verified.error());
  const auto size = shared::sys::file_size(*readable);
  if (!size)
    return failed(size.error().describe());
  const std::uint64_t release_size = release.bytes.bytes().size();
  const std::string figures =
      std::to_string(*size) + " bytes, " + percent_text(*size, release_size) + " of the release";
  if (*size * 100 >= release_size * kept_patch_percent) {
    (void)shared::sys::remove_file(temporary);
    report("no patch from " + base_sha1 + ": " + figures + ", not under " +
           std::to_string(kept_patch_percent) + " %");
    return false;
  }
  shared::IoResult<void> done = shared::sys::sync(*patch);
  if (done)
    done = patch->close();
  if (done)
    done = shared::sys::rename(temporary, path);
  if (!done)
    return failed(done.error().describe());
  report("patch from " + base_sha1 + ": " + figures);
  return true;
}

// The signature, then the release, renamed into place: a check sees the old release or the
// new one, and either one's URL names its own content and signature.
std::expected<void, std::string> put_in_place(const std::string& root, const std::string& os,
                                              const NewRelease& release) {
  const std::string current = root + "/" + current_release_path(os);
  if (release.signature) {
    if (auto written = write_into_place(current + ".minisig",
                                        std::as_bytes(std::span(*release.signature)), 0644);
        !written)
      return written;
  }
  // A second name for the file under its SHA-1, so the bytes are not written again.
  const std::string temporary = root + "/" + os + "/.launcher.new";
  (void)shared::sys::remove_file(temporary);
  const std::string named = root + "/" + content_named_path(os, release.sha1);
  if (::link(named.c_str(), temporary.c_str()) == 0) {
    if (auto renamed = shared::sys::rename(temporary, current); !renamed) {
      (void)shared::sys::remove_file(temporary);
      return Unexpected(io_failure("renaming the release into place", renamed.error()));
    }
  } else if (auto written = write_into_place(current, release.bytes.bytes(), 0755); !written) {
    return written;
  }
  // An unsigned release must not be paired with the signature of the one it replaces.
  if (!release.signature)
    (void)shared::sys::remove_file(current + ".minisig");
  return {};
}

// Removes each entry of the folder whose name keep refuses.
void remove_entries(const std::string& folder,
                    const std::function<bool(const std::string&)>& keep) {
  std::error_code error;
  std::vector<fs::path> doomed;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    if (!keep(name))
      doomed.push_back(entry.path());
  }
  for (const auto& path : doomed)
    fs::remove_all(path, error);
}

// What the new release no longer needs: the previous releases beyond the kept ones, patches
// to other releases, and the named copies of releases that are gone.
void prune(const std::string& root, const std::string& os, const std::string& release_sha1,
           const std::vector<std::string>& bases, const std::set<std::string>& patches,
           const RolloutState& rollout) {
  std::set<std::string> kept(bases.begin(), bases.end());
  // Until the release reaches everyone, the others are sent the stable one, whole or patched.
  const std::string stable = reaches_everyone(rollout) ? "" : rollout.stable;
  if (!stable.empty())
    kept.insert(stable);
  const auto patches_to_stable = [&stable](const std::string& name) {
    return !stable.empty() && name.ends_with("-" + stable + ".zst");
  };
  // The files of a publish that was interrupted go too: they are named ".<name>.new".
  remove_entries(root + "/" + previous_folder(os),
                 [&](const std::string& name) { return kept.contains(name); });
  remove_entries(root + "/" + patch_folder(os), [&](const std::string& name) {
    return patches.contains(name) || patches_to_stable(name);
  });
  remove_entries(root + "/" + os, [&](const std::string& name) {
    if (shared::is_sha1_text(name))
      return name == release_sha1 || kept.contains(name);
    return !(name.starts_with(".") && name.ends_with(".new"));
  });
}

// The patches from the kept previous releases, then the release in place, then the pruning.
std::expected<void, std::string> publish_with_patches(
    const std::string& root, const std::string& os, const NewRelease& release,
    const RolloutState& rollout, const std::function<void(std::string_view)>& report) {
  std::vector<std::string> bases = previous_releases(root, os);
  std::erase(bases, release.sha1);
  if (bases.size() > kept_previous_releases)
    bases.resize(kept_previous_releases);
  if (!bases.empty()) {
    if (auto made = make_folder(root + "/" + patch_folder(os)); !made)
      return made;
  }
  std::set<std::string> patches;
  for (const auto& base : bases) {
    auto kept = build_patch(root, os, base, release, report);
    if (!kept)
      return Unexpected(kept.error());
    if (*kept)
      patches.insert(fs::path(patch_path(os, base, release.sha1)).filename().string());
  }
  // The state first: between the two, the release it replaces goes to nobody more.
  if (auto written = write_rollout_state(root, os, rollout); !written)
    return written;
  if (auto placed = put_in_place(root, os, release); !placed)
    return placed;
  report("published " + content_named_path(os, release.sha1) + " (" +
         std::to_string(release.bytes.bytes().size()) + " bytes)");
  if (!reaches_everyone(rollout)) {
    report("rollout: offered to " + std::to_string(rollout.percent) + " % of players, " +
           (rollout.stable.empty() ? "none" : rollout.stable) + " to the others");
  }
  prune(root, os, release.sha1, bases, patches, rollout);
  return {};
}

}  // namespace

std::expected<void, std::string> publish_release(
    const PublishOptions& options, const std::function<void(std::string_view)>& report) {
  const auto folder = ReleaseFolder::open(options.folder);
  if (!folder)
    return Unexpected(folder.error());
  const std::string& root = folder->root();
  if (options.os.empty() || options.os.find('/') != std::string::npos ||
      options.os.starts_with("."))
    return Unexpected("not a platform name: " + shared::quoted(options.os));
  if (auto made = make_folder(root + "/" + options.os); !made)
    return made;
  // Publishing twice at once would prune what the other just wrote.
  auto lock = shared::InstanceLock::take(root + "/" + options.os + "/.publish.lck");
  if (!lock)
    return Unexpected(io_failure("the publish lock", lock.error()));
  if (!lock->single())
    return Unexpected("another release is being published for " + shared::quoted(options.os));

  auto release = read_new_release(options);
  if (!release)
    return Unexpected(release.error());
  if (release->signature) {
    if (auto named = check_signature_names_release(*release, options.os); !named)
      return named;
  }
  if (options.public_key_file) {
    if (auto verified = verify_signature(*release, *options.public_key_file); !verified)
      return verified;
    report("signature verified");
  }
  auto current = read_current(root, options.os);
  if (!current)
    return Unexpected(current.error());
  if (*current && (*current)->sha1 == release->sha1) {
    report("already in place: " + release->sha1);
    return {};
  }
  if (auto named = put_under_its_name(root, options.os, *release); !named)
    return named;
  if (*current) {
    if (auto kept = keep_as_previous(root, options.os, **current); !kept)
      return kept;
  }
  const auto rollout = read_rollout_state(root, options.os);
  if (!rollout)
    return Unexpected(rollout.error());
  const RolloutState next =
      next_rollout_state(*rollout, *current ? (*current)->sha1 : std::string(), release->sha1,
                         options.rollout_percent);
  return publish_with_patches(root, options.os, *release, next, report);
}

}  // namespace update_server
