/*
 * Parses a signature file strictly from top to bottom, with Lines handing out one line at a time
 * and decode_line turning the two base64 lines into bytes of a fixed length. The first line that
 * does not fit ends the parse with a malformed signature file error, so a caller gets a complete
 * SignatureFile or none. Nothing is verified here: the key id, the comment and both signatures are
 * only what the text claims.
 */
#include "shared/minisign/signature_file.h"

#include <algorithm>
#include <optional>

#include "base/base64.h"

namespace shared::minisign {

namespace {

constexpr std::string_view untrusted_comment_prefix = "untrusted comment: ";
constexpr std::string_view trusted_comment_prefix = "trusted comment: ";

/// Takes the text apart line by line.
class Lines {
 public:
  // Keeps a view, not a copy: the text must outlive this object and the lines it returns.
  explicit Lines(std::string_view text) : rest_(text) {}

  std::optional<std::string_view> next() {
    if (rest_.empty())
      return std::nullopt;
    const auto end = rest_.find('\n');
    std::string_view line = rest_.substr(0, end);
    // Without a line feed, end is npos: substr above took all that was left, and npos + 1 would
    // wrap to 0 and return the same line forever, hence the separate case.
    rest_ = end == std::string_view::npos ? std::string_view() : rest_.substr(end + 1);
    // Drops one carriage return only; a second one stays part of the line.
    if (line.ends_with('\r'))
      line.remove_suffix(1);
    return line;
  }

  // A final line feed is consumed with its line, so "a\n" is at its end after one call to next,
  // while "a\n\n" still has an empty line to give.
  bool at_end() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

std::unexpected<SignatureError> malformed(std::string detail) {
  return std::unexpected(SignatureError::malformed_signature_file(std::move(detail)));
}

/// The line's base64 content, which must be exactly `size` bytes; `name` names the line in errors.
std::expected<std::vector<std::byte>, SignatureError> decode_line(std::string_view line,
                                                                  std::size_t size,
                                                                  const std::string& name) {
  auto bytes = decode_base64(line);
  if (!bytes)
    return malformed(name + " line is not valid base64");
  if (bytes->size() != size) {
    return malformed(name + " line holds " + std::to_string(bytes->size()) + " bytes, expected " +
                     std::to_string(size));
  }
  return std::move(*bytes);
}

}  // namespace

std::expected<SignatureFile, SignatureError> SignatureFile::parse(std::string_view text) {
  SignatureFile file;
  Lines lines(text);

  const auto untrusted_comment = lines.next();
  if (!untrusted_comment || !untrusted_comment->starts_with(untrusted_comment_prefix)) {
    return malformed("no untrusted comment line");
  }

  const auto signature_line = lines.next();
  if (!signature_line)
    return malformed("no signature line");
  // The exact length is checked here, which keeps the fixed offsets used below inside the decoded
  // bytes: 2 for the algorithm, then the key id, then 64 for the signature.
  const auto signature = decode_line(*signature_line, 2 + file.key_id.size() + 64, "signature");
  if (!signature)
    return std::unexpected(signature.error());
  const auto algorithm = std::string_view(reinterpret_cast<const char*>(signature->data()), 2);
  if (algorithm == "Ed") {
    file.algorithm = Algorithm::Ed25519;
  } else if (algorithm == "ED") {
    file.algorithm = Algorithm::HashedEd25519;
  } else {
    return malformed("signature algorithm is neither \"Ed\" nor \"ED\"");
  }
  const auto id_start = signature->begin() + 2;
  std::copy_n(id_start, file.key_id.size(), file.key_id.begin());
  std::copy_n(id_start + file.key_id.size(), file.signature.size(), file.signature.begin());

  const auto trusted_comment = lines.next();
  if (!trusted_comment || !trusted_comment->starts_with(trusted_comment_prefix)) {
    return malformed("no trusted comment line");
  }
  // Copied out of the text, so the result does not depend on it. The comment must stay byte for
  // byte as it was read, since the global signature covers it.
  file.trusted_comment = trusted_comment->substr(trusted_comment_prefix.size());

  const auto global_signature_line = lines.next();
  if (!global_signature_line)
    return malformed("no global signature line");
  const auto global_signature =
      decode_line(*global_signature_line, file.global_signature.size(), "global signature");
  if (!global_signature)
    return std::unexpected(global_signature.error());
  std::ranges::copy(*global_signature, file.global_signature.begin());

  // One line break after the last line is accepted, but even an empty further line is refused.
  if (!lines.at_end())
    return malformed("text after the global signature line");
  return file;
}

}  // namespace shared::minisign
