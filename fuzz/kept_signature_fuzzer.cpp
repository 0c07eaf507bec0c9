// The kept signature beside the installed launcher, as any bytes or as a signature file whose
// trusted comment is the fuzzer's and truly signed, by one of the three keys of the list or by
// a key that is not on it: it holds a release back exactly when the comment is signed by a key
// of the list and names the release, and then it holds back exactly the older releases: those
// of an earlier generation whatever their time, and those of its own generation signed before
// it. Releases of a later generation pass whatever their time.
#include <fuzzer/FuzzedDataProvider.h>
#include <openssl/evp.h>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "shared/minisign/key_list.h"
#include "shared/minisign/prechecked_signature.h"
#include "shared/minisign/release_target.h"
#include "shared/minisign/signing_time.h"
#include "shared/update/kept_signature.h"
#include "support/base64_text.h"
#include "temporary_folder.h"

namespace {

using test_support::encode_base64;
using namespace shared::minisign;

const ReleaseTarget release{"launcher", "linux"};

// A fixed Ed25519 key, so that the fuzzer's comments can be signed as a release's are.
class Signer {
 public:
  explicit Signer(unsigned char seed_byte) {
    const std::array<unsigned char, 32> seed{seed_byte};
    key_ = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
    std::size_t size = public_key_.key.size();
    if (key_ == nullptr ||
        EVP_PKEY_get_raw_public_key(key_, reinterpret_cast<unsigned char*>(public_key_.key.data()),
                                    &size) != 1)
      std::abort();
    for (std::size_t i = 0; i < public_key_.key_id.size(); ++i)
      public_key_.key_id[i] = std::byte{static_cast<unsigned char>(seed_byte + i)};
  }
  ~Signer() { EVP_PKEY_free(key_); }
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;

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
    const auto& id = public_key_.key_id;
    return "untrusted comment: signature from the fuzzer\n" +
           encode_base64("ED" + std::string(reinterpret_cast<const char*>(id.data()), id.size()) +
                         signature) +
           "\ntrusted comment: " + comment + "\n" + encode_base64(sign(signature + comment)) + "\n";
  }

 private:
  EVP_PKEY* key_ = nullptr;
  PublicKey public_key_;
};

// The list's three generations, then a key that is not on it.
struct Signers {
  Signer keys[4]{Signer(42), Signer(43), Signer(44), Signer(45)};
  KeyList list =
      KeyList::of({keys[0].public_key(), keys[1].public_key(), keys[2].public_key()}).value();
};

std::string offered_comment(std::uint64_t time) {
  return "timestamp:" + std::to_string(time) + "\tfile:launcher\tos:linux";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Signers signers;
  static const fuzz_support::TemporaryFolder home;
  FuzzedDataProvider input(data, size);
  // The last byte: whether the rest is a signed comment, and which key signs it.
  const auto choice = input.ConsumeIntegral<std::uint8_t>();
  const bool signed_comment = (choice & 1) != 0;
  const unsigned signer = (choice >> 1) & 3;
  std::string text = input.ConsumeRemainingBytesAsString();
  // What the kept signature must hold: its generation and time.
  std::optional<std::pair<unsigned, std::uint64_t>> floor;
  if (signed_comment) {
    std::erase_if(text, [](char c) { return c == '\n' || c == '\r'; });
    if (signer < 3 && check_target(text, release))
      floor = {signer + 1, *signing_time(text)};
    text = signers.keys[signer].signature_file(text);
  }
  const std::string target = (home.path() / "launcher").string();
  home.with_file("launcher.minisig", text);
  const shared::KeptSignature kept = shared::KeptSignature::read(target, signers.list, release);

  // An offered release of the generation, signed at the time.
  const auto allows = [&](unsigned generation, std::uint64_t time) {
    auto offered = PrecheckedSignature::check(
        signers.keys[generation - 1].signature_file(offered_comment(time)), signers.list);
    FUZZ_CHECK(offered.has_value());
    FUZZ_CHECK(offered->generation() == generation);
    return kept.allows(*offered).has_value();
  };
  constexpr std::uint64_t latest = std::numeric_limits<std::uint64_t>::max();
  for (unsigned generation = 1; generation <= 3; ++generation) {
    if (!floor) {
      FUZZ_CHECK(allows(generation, 0));
    } else if (generation > floor->first) {
      FUZZ_CHECK(allows(generation, 0));
    } else if (generation < floor->first) {
      FUZZ_CHECK(!allows(generation, latest));
    } else {
      FUZZ_CHECK(allows(generation, floor->second));
      if (floor->second > 0)
        FUZZ_CHECK(!allows(generation, floor->second - 1));
    }
  }
  return 0;
}
