// Any text as a minisign signature file, a public key line and a trusted comment: what is
// read re-encodes to what parses to the same, and a comment bound to one release is bound to
// no other.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "shared/minisign/public_key.h"
#include "shared/minisign/release_target.h"
#include "shared/minisign/signature_file.h"
#include "shared/minisign/signing_time.h"
#include "support/base64_text.h"

namespace {

using test_support::encode_base64;
using namespace shared::minisign;

template <std::size_t... N>
std::string base64_of(const std::string& prefix, const std::array<std::byte, N>&... parts) {
  std::string bytes = prefix;
  ((bytes.append(reinterpret_cast<const char*>(parts.data()), parts.size())), ...);
  return encode_base64(bytes);
}

void check_signature_file(std::string_view text) {
  const auto file = SignatureFile::parse(text);
  if (!file) {
    FUZZ_CHECK(!file.error().describe().empty());
    return;
  }
  FUZZ_CHECK(file->trusted_comment.find('\n') == std::string::npos);
  const std::string algorithm = file->algorithm == Algorithm::Ed25519 ? "Ed" : "ED";
  const std::string again = "untrusted comment: again\n" +
                            base64_of(algorithm, file->key_id, file->signature) +
                            "\ntrusted comment: " + file->trusted_comment + "\n" +
                            base64_of("", file->global_signature) + "\n";
  const auto reread = SignatureFile::parse(again);
  FUZZ_CHECK(reread && reread->algorithm == file->algorithm && reread->key_id == file->key_id &&
             reread->signature == file->signature &&
             reread->trusted_comment == file->trusted_comment &&
             reread->global_signature == file->global_signature);
}

void check_public_key(std::string_view line) {
  const auto key = PublicKey::parse(line);
  // Base64 is read only in its one canonical form, so the key's text is the line itself.
  if (key)
    FUZZ_CHECK(base64_of("Ed", key->key_id, key->key) == line);
}

void check_trusted_comment(std::string_view comment) {
  if (const auto time = signing_time(comment)) {
    FUZZ_CHECK(comment.starts_with("timestamp:"));
    FUZZ_CHECK(signing_time("timestamp:" + std::to_string(*time)) == time);
  }
  const ReleaseTarget target{"launcher", "linux"};
  if (!check_target(comment, target))
    return;
  FUZZ_CHECK(signing_time(comment).has_value());
  FUZZ_CHECK(!check_target(comment, {"bootstrap", "linux"}));
  FUZZ_CHECK(!check_target(comment, {"launcher", "macos"}));
  FUZZ_CHECK(!check_target(comment, {"launcher", "linu"}));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_signature_file(text);
  check_public_key(text);
  check_trusted_comment(text);
  return 0;
}
