#include "shared/minisign/signature_check.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "shared/minisign/crypto_failure.h"
#include "shared/minisign/signature_file.h"
#include "shared/system.h"

namespace shared::minisign {

namespace {

using Key = std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)>;

const unsigned char* as_uchars(std::span<const std::byte> bytes) {
  return reinterpret_cast<const unsigned char*>(bytes.data());
}

/// Whether signature is the Ed25519 signature of message by key.
std::expected<bool, SignatureError> verify_ed25519(EVP_PKEY* key,
                                                   std::span<const std::byte> message,
                                                   std::span<const std::byte> signature) {
  const std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(),
                                                                   EVP_MD_CTX_free);
  if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key) != 1) {
    return std::unexpected(crypto_failure("Ed25519 setup failed"));
  }
  const int result = EVP_DigestVerify(context.get(), as_uchars(signature), signature.size(),
                                      as_uchars(message), message.size());
  if (result < 0)
    return std::unexpected(crypto_failure("Ed25519 verification failed"));
  // A signature that does not verify leaves its reason on the error queue.
  ERR_clear_error();
  return result == 1;
}

// A legacy signature signs the file itself, which Ed25519 takes in one piece: the file is held
// in memory whole, so its size is bounded, or a hostile server could exhaust the memory.
constexpr std::uint64_t legacy_size_limit = std::uint64_t{512} << 20;

/// The whole file, read from its start to its end.
std::expected<std::vector<std::byte>, SignatureError> read_whole_file(const std::string& path) {
  const auto file = sys::open_read(path);
  if (!file)
    return std::unexpected(SignatureError::unreadable_file(file.error()));
  const auto size = sys::file_size(*file);
  if (!size)
    return std::unexpected(SignatureError::unreadable_file(size.error()));
  if (*size > legacy_size_limit)
    return std::unexpected(SignatureError::too_large_for_legacy(legacy_size_limit));
  // One spare byte, so that the read that finds the end needs no larger buffer.
  std::vector<std::byte> bytes(*size + 1);
  std::size_t filled = 0;
  for (;;) {
    if (filled > legacy_size_limit)
      return std::unexpected(SignatureError::too_large_for_legacy(legacy_size_limit));
    if (filled == bytes.size())
      bytes.resize(bytes.size() * 2);
    const auto count = sys::read(*file, std::span(bytes).subspan(filled));
    if (!count) {
      if (count.error().kind() == ErrorKind::Interrupted)
        continue;
      return std::unexpected(SignatureError::unreadable_file(count.error()));
    }
    if (*count == 0)
      break;
    filled += *count;
  }
  bytes.resize(filled);
  return bytes;
}

}  // namespace

std::expected<SignatureCheck, SignatureError> SignatureCheck::create(const PublicKey& key) {
  auto hash = BackgroundHash::create();
  if (!hash)
    return std::unexpected(std::move(hash.error()));
  return SignatureCheck(key, std::move(*hash));
}

void SignatureCheck::update(std::span<const std::byte> bytes) {
  hash_.update(bytes);
}

std::expected<void, SignatureError> SignatureCheck::verify(std::string_view signature_file_text,
                                                           const std::string& received_file) && {
  const auto signature = SignatureFile::parse(signature_file_text);
  if (!signature)
    return std::unexpected(signature.error());
  if (signature->key_id != key_.key_id) {
    return std::unexpected(SignatureError::key_id_differs(signature->key_id, key_.key_id));
  }

  const Key key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, as_uchars(key_.key), key_.key.size()),
      EVP_PKEY_free);
  if (!key)
    return std::unexpected(crypto_failure("Ed25519 key setup failed"));

  std::vector<std::byte> message;
  if (signature->algorithm == Algorithm::HashedEd25519) {
    auto hash = std::move(hash_).finish();
    if (!hash)
      return std::unexpected(std::move(hash.error()));
    message = std::move(*hash);
  } else {
    auto file = read_whole_file(received_file);
    if (!file)
      return std::unexpected(std::move(file.error()));
    message = std::move(*file);
  }

  const auto verified = verify_ed25519(key.get(), message, signature->signature);
  if (!verified)
    return std::unexpected(verified.error());
  if (!*verified)
    return std::unexpected(SignatureError::signature_mismatch());

  // The global signature binds the trusted comment to the signature.
  std::vector<std::byte> signed_comment(signature->signature.begin(), signature->signature.end());
  const auto comment = std::as_bytes(std::span(signature->trusted_comment));
  signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
  const auto comment_verified =
      verify_ed25519(key.get(), signed_comment, signature->global_signature);
  if (!comment_verified)
    return std::unexpected(comment_verified.error());
  if (!*comment_verified)
    return std::unexpected(SignatureError::comment_signature_mismatch());
  return {};
}

}  // namespace shared::minisign
