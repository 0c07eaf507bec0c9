#pragma once

#include <cstdint>
#include <string>

namespace test_support {

/// A minisign key pair without a password, made by the minisign program when constructed.
class MinisignKey {
 public:
  enum class Algorithm { Hashed, Legacy };  // minisign's "ED" default and its "Ed" (-l)

  /// Makes a new key pair: writes dir/name.pub and dir/name.key.
  MinisignKey(const std::string& dir, const std::string& name);
  /// The key pair that is already in dir/name.pub and dir/name.key.
  static MinisignKey existing(const std::string& dir, const std::string& name);

  /// The base64 line of the public key file.
  const std::string& public_key() const { return public_key_; }
  /// The key id as the public key file's comment shows it.
  const std::string& key_id() const { return key_id_; }
  /// The public key file.
  const std::string& public_key_file() const { return public_key_path_; }

  /// Whether the minisign program verifies the signature file over the file with this key.
  bool verifies(const std::string& file, const std::string& signature_file) const;

  /// Signs the file into file + ".minisig" and returns that file's text. The trusted comment
  /// is minisign's default ("timestamp:<now>\tfile:<name>\thashed") unless one is given.
  std::string sign(const std::string& file, Algorithm algorithm = Algorithm::Hashed,
                   const std::string& trusted_comment = {}) const;
  /// The trusted comment that binds a signature to the release published as name for the
  /// platform os, signed at the time given in seconds since 1970:
  /// "timestamp:<seconds>\tfile:<name>\tos:<os>".
  static std::string release_comment(std::uint64_t seconds_since_1970,
                                     const std::string& name = "launcher",
                                     const std::string& os = "linux");
  /// Signs the file as the release published as name for os, now.
  std::string sign_release(const std::string& file, Algorithm algorithm = Algorithm::Hashed,
                           const std::string& name = "launcher",
                           const std::string& os = "linux") const;
  /// The same as if signed at the time given, in seconds since 1970.
  std::string sign_at(const std::string& file, std::uint64_t seconds_since_1970,
                      const std::string& name = "launcher", const std::string& os = "linux") const;

 private:
  struct Existing {};  // the key pair's files are there
  static Existing generate(const std::string& dir, const std::string& name);
  MinisignKey(Existing, const std::string& dir, const std::string& name);

  std::string secret_key_path_;
  std::string public_key_path_;
  std::string public_key_;
  std::string key_id_;
};

}  // namespace test_support
