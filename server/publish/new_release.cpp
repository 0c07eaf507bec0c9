/*
 * Takes in a launcher with its optional signature and checks the two against each other.
 * read_new_release comes first and yields the NewRelease that both checks work on.
 * check_signature_names_release looks at what the signature says it is for, and verify_signature
 * at whether the key signed these bytes; neither stands in for the other. Both dereference the
 * signature, so a caller must have made sure that the release has one.
 */
#include "server/publish/new_release.h"

#include "base/quoted.h"
#include "base/small_file.h"
#include "base/system.h"
#include "server/folder/release_layout.h"
#include "server/publish/publish_io.h"
#include "shared/minisign/prechecked_signature.h"
#include "shared/minisign/release_target.h"
#include "shared/minisign/signature_check.h"
#include "shared/minisign/signature_file.h"

namespace update_server {

using Unexpected = std::unexpected<std::string>;

std::expected<NewRelease, std::string> read_new_release(
    const std::string& file, const std::optional<std::string>& signature_file_given,
    const std::string& root, const std::string& os) {
  std::optional<std::string> signature;
  const std::string signature_file = signature_file_given.value_or(file + ".minisig");
  // A signature file given by name is taken as present without a look, so a missing one fails in
  // the read below. The default, "launcher.minisig" for "launcher", may be absent, and the release
  // is then unsigned.
  const auto beside =
      signature_file_given ? std::expected<bool, std::string>(true) : is_present(signature_file);
  if (!beside)
    return Unexpected(beside.error());
  // The signature is read before the launcher is copied, so an unreadable one fails before a large
  // copy is made.
  if (*beside) {
    auto text = shared::read_small_file(signature_file, small_file_limit);
    if (!text)
      return Unexpected(io_failure("signature " + shared::quoted(signature_file), text.error()));
    signature = std::move(*text);
  }
  auto copy = IncomingRelease::copy(file, root + "/" + os + "/.release.new");
  if (!copy)
    return Unexpected(copy.error());
  // The folder's name is derived from the SHA-1 of the signature's text, so signing the same
  // launcher anew gives another folder. An unsigned release passes no hash.
  std::string folder = signature_folder(signature ? std::optional(sha1_of_text(*signature))
                                                  : std::optional<std::string>());
  return NewRelease{std::move(*copy), std::move(signature), std::move(folder)};
}

// Parses the signature and compares its trusted comment with the file name "launcher" and the
// platform. No key is involved, so passing this says nothing about who signed.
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

// A release that the key does not sign is never published. The copy is checked, through its
// own descriptor, as it will be published.
std::expected<void, std::string> verify_signature(const NewRelease& release,
                                                  const shared::minisign::PublicKey& key) {
  // The signature is checked against the key before the release's bytes are gone through, so one
  // that fails here costs no pass over a large launcher.
  auto signature = shared::minisign::PrecheckedSignature::check(*release.signature, key);
  if (!signature)
    return Unexpected("the signature does not verify: " + signature.error().describe());
  auto check = shared::minisign::SignatureCheck::create(key);
  if (!check)
    return Unexpected(check.error().describe());
  // The mapped bytes are fed in first, then verify uses the check up, hence the move; a
  // SignatureCheck serves for one release.
  check->update(release.copy.bytes());
  if (auto verified = std::move(*check).verify(*signature, release.copy.file()); !verified)
    return Unexpected("the signature does not verify: " + verified.error().describe());
  return {};
}

}  // namespace update_server
