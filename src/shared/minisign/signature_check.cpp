#include "shared/minisign/signature_check.h"

#include <vector>

#include "base/system.h"
#include "shared/minisign/ed25519.h"

namespace shared::minisign {

namespace {

// A legacy signature signs the file itself, which Ed25519 takes in one piece: the file is held
// in memory whole, so its size is bounded, or a hostile server could exhaust the memory.
constexpr std::uint64_t legacy_size_limit = std::uint64_t{512} << 20;

/// The whole file, read from its start to its end.
std::expected<std::vector<std::byte>, SignatureError> read_whole_file(
    const sys::FileDescriptor& file) {
  const auto size = sys::file_size(file);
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
    const auto count = sys::read_all_at(file, std::span(bytes).subspan(filled), filled);
    if (!count)
      return std::unexpected(SignatureError::unreadable_file(count.error()));
    filled += *count;
    if (filled < bytes.size())
      break;
  }
  bytes.resize(filled);
  return bytes;
}

// Whether the signature signs message: the file's hash, or for a legacy one the file itself.
std::expected<void, SignatureError> verify_message(const PublicKey& key,
                                                   const PrecheckedSignature& signature,
                                                   std::span<const std::byte> message) {
  const auto verified = verify_ed25519(key.key, message, signature.file().signature);
  if (!verified)
    return std::unexpected(verified.error());
  if (!*verified)
    return std::unexpected(SignatureError::signature_mismatch());
  return {};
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

std::expected<void, SignatureError> SignatureCheck::verify(
    std::string_view signature_file_text, const sys::FileDescriptor& received_file) && {
  auto signature = PrecheckedSignature::check(std::string(signature_file_text), key_);
  if (!signature)
    return std::unexpected(std::move(signature.error()));
  return std::move(*this).verify(*signature, received_file);
}

std::expected<void, SignatureError> SignatureCheck::verify(
    const PrecheckedSignature& signature, const sys::FileDescriptor& received_file) && {
  std::vector<std::byte> message;
  if (signature.file().algorithm == Algorithm::HashedEd25519) {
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
  return verify_message(key_, signature, message);
}

std::expected<void, SignatureError> SignatureCheck::verify_hash(
    const PublicKey& key, const PrecheckedSignature& signature, std::span<const std::byte> hash) {
  return verify_message(key, signature, hash);
}

}  // namespace shared::minisign
