/*
 * Reads the launcher now in place together with its SHA-1 and the signature that belongs to it,
 * and keeps a copy of it among the previous ones. read_current hashes the launcher first, because
 * the hash is the key to the rest: it selects the rollout record and the release's own folder,
 * from which the signature folder is settled, and that folder name then decides which signature
 * text is accepted. keep_as_previous works from the result of that read, not from the launcher's
 * path.
 */
#include "server/publish/current_release.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "base/quoted.h"
#include "base/sha1.h"
#include "base/small_file.h"
#include "base/system.h"
#include "server/folder/file_into_place.h"
#include "server/folder/folder_listing.h"
#include "server/folder/release_layout.h"
#include "server/publish/publish_io.h"

namespace update_server {
namespace {

using Unexpected = std::unexpected<std::string>;

// The name of the folder that the signature in place would have.
std::expected<std::string, std::string> signature_folder_in_place(const std::string& root,
                                                                  const std::string& os) {
  const std::string path = root + "/" + current_release_path(os) + ".minisig";
  auto text = shared::read_small_file(path, small_file_limit);
  // A missing signature is a normal state with a folder name of its own; other read failures stop
  // the caller.
  if (!text && text.error().kind() == shared::ErrorKind::NotFound)
    return signature_folder(std::nullopt);
  if (!text)
    return Unexpected(io_failure("the signature in place " + shared::quoted(path), text.error()));
  return signature_folder(sha1_of_text(*text));
}

// The signature beside the launcher is renamed into place before the launcher, so after a
// publish cut short between the two it belongs to the next release: it counts only where the
// release's own folder of that name holds it.
std::expected<std::string, std::string> signature_folder_of(
    const std::string& root, const std::string& os, const std::string& sha1,
    const std::optional<RolloutState>& rollout) {
  // The sources are tried from surest to weakest: the rollout's record for this hash, the
  // signature in place if the release's folder confirms it, a sole folder of the release, and last
  // the signature in place unconfirmed.
  if (rollout) {
    if (auto recorded = recorded_signature_folder(*rollout, sha1))
      return std::string(*recorded);
  }
  auto in_place = signature_folder_in_place(root, os);
  if (!in_place)
    return in_place;
  const auto paired = is_present(root + "/" + content_named_path(os, sha1, *in_place));
  if (!paired)
    return Unexpected(paired.error());
  if (*paired)
    return in_place;
  auto folders = list_folder(root + "/" + release_folder_path(os, sha1));
  if (!folders)
    return Unexpected(folders.error());
  // After a publish cut short, launcher A may stand beside signature T while A's release folder
  // holds just S; S is then the answer. With several entries there is no telling which, so none is
  // picked.
  if (folders->size() == 1 && folders->front().is_folder)
    return folders->front().name;
  return in_place;
}

// The text of the signature in the folder: the one in the release's own folder, else the one
// in place when it is that signature (a release put in place by hand).
std::expected<std::optional<std::string>, std::string> signature_of(const std::string& root,
                                                                    const std::string& os,
                                                                    const std::string& sha1,
                                                                    const std::string& folder) {
  if (folder == signature_folder(std::nullopt))
    return std::nullopt;
  // The release's own copy is tried first, since the one in place may already be the next
  // release's.
  for (const std::string& path : {root + "/" + content_named_path(os, sha1, folder) + ".minisig",
                                  root + "/" + current_release_path(os) + ".minisig"}) {
    auto text = shared::read_small_file(path, small_file_limit);
    if (!text && text.error().kind() == shared::ErrorKind::NotFound)
      continue;
    if (!text)
      return Unexpected(io_failure("signature " + shared::quoted(path), text.error()));
    // The folder is named by the SHA-1 of the signature's text, so a file with other text is
    // passed over, not reported as an error.
    if (sha1_of_text(*text) == folder)
      return std::move(*text);
  }
  // The folder name can be known while no matching text is found; the caller then gets a release
  // without signature text.
  return std::nullopt;
}

}  // namespace

std::expected<std::optional<CurrentRelease>, std::string> read_current(
    const std::string& root, const std::string& os, const std::optional<RolloutState>& rollout) {
  const std::string path = root + "/" + current_release_path(os);
  auto file = shared::sys::open_read(path);
  // No launcher yet is an empty result, not an error, so callers must tell the two apart.
  if (!file && file.error().kind() == shared::ErrorKind::NotFound)
    return std::nullopt;
  if (!file)
    return Unexpected(io_failure("the launcher in place " + shared::quoted(path), file.error()));
  auto bytes = shared::MappedFile::map(*file);
  if (!bytes)
    return Unexpected(io_failure("the launcher in place " + shared::quoted(path), bytes.error()));
  shared::Sha1Digest digest;
  // The bytes hashed here are the same mapping that is returned, so a launcher renamed over the
  // path meanwhile cannot pair one file's hash with another's bytes.
  digest.update(bytes->bytes());
  std::string sha1 = std::move(digest).finish();
  auto folder = signature_folder_of(root, os, sha1, rollout);
  if (!folder)
    return Unexpected(folder.error());
  auto signature = signature_of(root, os, sha1, *folder);
  if (!signature)
    return Unexpected(signature.error());
  // The moves come last because signature_of still needs both sha1 and the folder name.
  return CurrentRelease{std::move(sha1), std::move(*folder), std::move(*signature),
                        std::move(*bytes)};
}

std::expected<void, std::string> keep_as_previous(const std::string& root, const std::string& os,
                                                  const CurrentRelease& current) {
  const std::string folder = root + "/" + previous_folder(os);
  if (auto made = make_folder(folder); !made)
    return made;
  const std::string path = folder + "/" + current.sha1;
  const auto kept = is_present(path);
  if (!kept)
    return Unexpected(kept.error());
  // The name is the content's hash, so a copy already there is not written again. Null times set
  // its timestamps to now, so a release kept a second time counts from the latest keeping.
  if (*kept) {
    if (::utimensat(AT_FDCWD, path.c_str(), nullptr, 0) != 0)
      return Unexpected(
          io_failure("touching " + shared::quoted(path), shared::IoError::last_os_error()));
    return {};
  }
  // The copy is written from the bytes already read, and 0755 lets it be run as a launcher.
  return write_into_place(path, current.bytes.bytes(), 0755);
}

}  // namespace update_server
