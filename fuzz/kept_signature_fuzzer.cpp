// The kept signature beside the installed launcher, as any bytes or as a signature file whose
// trusted comment is the fuzzer's and truly signed: its signing time counts exactly when the
// comment is signed by the key and names the release, and then holds back an older release.
#include <fuzzer/FuzzedDataProvider.h>
#include <openssl/evp.h>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "fuzz_check.h"
#include "shared/minisign/prechecked_signature.h"
#include "shared/minisign/release_target.h"
#include "shared/minisign/signing_time.h"
#include "shared/update/kept_signature.h"
#include "support/base64_text.h"
#include "temporary_folder.h"

namespace {

using test_support::encode_base64;
using namespace shared::minisign;

constexpr KeyId key_id{std::byte{1}, std::byte{2}, std::byte{3}, std::byte{4},
                       std::byte{5}, std::byte{6}, std::byte{7}, std::byte{8}};
const ReleaseTarget release{"launcher", "linux"};

// A fixed Ed25519 key, so that the fuzzer's comments can be signed as a release's are.
class Signer {
 public:
  Signer() {
    const std::array<unsigned char, 32> seed{42};
    key_ = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
    std::size_t size = public_key_.key.size();
    if (key_ == nullptr ||
        EVP_PKEY_get_raw_public_key(key_, reinterpret_cast<unsigned char*>(public_key_.key.data()),
                                    &size) != 1)
      std::abort();
    public_key_.key_id = key_id;
  }
  ~Signer() { EVP_PKEY_free(key_); }

  const PublicKey& public_key() const { return public_key_; }

  std::string sign(std::string_view message) const {
    std::string signature(64, '\0');
    std::size_t size = signature.size();
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    if (context == nullptr || EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key_) != 1 ||
        EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &size,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
      std::abort();
    EVP_MD_CTX_free(context);
    return signature;
  }

  /// A signature file of made-up file signature bytes, with the comment signed.
  std::string signature_file(const std::string& comment) const {
    const std::string signature(64, 's');
    return "untrusted comment: signature from the fuzzer\n" +
           encode_base64("ED" +
                         std::string(reinterpret_cast<const char*>(key_id.data()), key_id.size()) +
                         signature) +
           "\ntrusted comment: " + comment + "\n" + encode_base64(sign(signature + comment)) + "\n";
  }

 private:
  EVP_PKEY* key_ = nullptr;
  PublicKey public_key_;
};

std::string offered_comment(std::uint64_t time) {
  return "timestamp:" + std::to_string(time) + "\tfile:launcher\tos:linux";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Signer signer;
  static const fuzz_support::TemporaryFolder home;
  FuzzedDataProvider input(data, size);
  const bool signed_comment = input.ConsumeBool();
  std::string text = input.ConsumeRemainingBytesAsString();
  std::optional<std::uint64_t> kept_time;
  if (signed_comment) {
    std::erase_if(text, [](char c) { return c == '\n' || c == '\r'; });
    if (check_target(text, release))
      kept_time = signing_time(text);
    text = signer.signature_file(text);
  }
  const std::string target = (home.path() / "launcher").string();
  home.with_file("launcher.minisig", text);
  const shared::KeptSignature kept =
      shared::KeptSignature::read(target, signer.public_key(), release);

  // Offered releases signed just before and at the kept one's time.
  const auto allows = [&](std::uint64_t time) {
    auto offered = PrecheckedSignature::check(signer.signature_file(offered_comment(time)),
                                              signer.public_key());
    FUZZ_CHECK(offered.has_value());
    return kept.allows(*offered).has_value();
  };
  if (kept_time) {
    FUZZ_CHECK(allows(*kept_time));
    if (*kept_time > 0)
      FUZZ_CHECK(!allows(*kept_time - 1));
  } else if (signed_comment) {
    FUZZ_CHECK(allows(0));
  }
  return 0;
}
