/*
 * Drives the minisign command-line program as a child process and reads its results back from the
 * files it writes. Both ways to obtain a key end in the private constructor, which parses the
 * public key file, and sign_release() and sign_at() both go through sign(). The object keeps the
 * paths of the key files and not the secret key itself, so the files must stay in place for as
 * long as it signs or verifies.
 */
#include "support/minisign_key.h"

#include <chrono>
#include <stdexcept>

#include "support/process.h"
#include "support/temp_dir.h"

namespace test_support {

namespace {

void run_minisign(const std::vector<std::string>& args) {
  const ProcessResult result =
      run_process(MINISIGN_PATH, ProcessOptions{.args = args, .argv0 = {}, .env = {}, .cwd = {}});
  if (result.exit_status != 0) {
    throw std::runtime_error("minisign failed: " + result.out + result.err);
  }
}

}  // namespace

// generate() runs as an argument of the delegated constructor, so both files exist before that
// constructor reads the public one.
MinisignKey::MinisignKey(const std::string& dir, const std::string& name)
    : MinisignKey(generate(dir, name), dir, name) {}

MinisignKey::Existing MinisignKey::generate(const std::string& dir, const std::string& name) {
  run_minisign({"-G", "-W", "-p", dir + "/" + name + ".pub", "-s", dir + "/" + name + ".key"});
  return {};
}

MinisignKey MinisignKey::existing(const std::string& dir, const std::string& name) {
  return MinisignKey(Existing{}, dir, name);
}

MinisignKey::MinisignKey(Existing, const std::string& dir, const std::string& name)
    : secret_key_path_(dir + "/" + name + ".key"), public_key_path_(dir + "/" + name + ".pub") {
  // "untrusted comment: minisign public key <id>\n<base64>\n"
  const std::string text = read_file(public_key_path_);
  // Without any newline, first_end + 1 wraps round to 0 and the second search fails as well, so
  // one check afterwards covers both.
  const auto first_end = text.find('\n');
  const auto second_end = text.find('\n', first_end + 1);
  if (first_end == std::string::npos || second_end == std::string::npos) {
    throw std::runtime_error("unexpected minisign public key file: " + text);
  }
  const std::string comment = text.substr(0, first_end);
  // The id is the comment's last word. Without a space, rfind() gives npos, npos + 1 is 0, and the
  // whole line is taken.
  key_id_ = comment.substr(comment.rfind(' ') + 1);
  public_key_ = text.substr(first_end + 1, second_end - first_end - 1);
}

std::string MinisignKey::sign(const std::string& file, Algorithm algorithm,
                              const std::string& trusted_comment) const {
  std::vector<std::string> args = {"-S", "-s", secret_key_path_, "-m", file};
  if (algorithm == Algorithm::Legacy)
    args.push_back("-l");
  // An empty comment leaves -t out, which lets minisign write its default one.
  if (!trusted_comment.empty()) {
    args.push_back("-t");
    args.push_back(trusted_comment);
  }
  run_minisign(args);
  return read_file(file + ".minisig");
}

bool MinisignKey::verifies(const std::string& file, const std::string& signature_file) const {
  const ProcessResult result =
      run_process(MINISIGN_PATH,
                  {.args = {"-V", "-q", "-p", public_key_path_, "-m", file, "-x", signature_file}});
  // Any failure of the program gives false, a missing file as much as a wrong signature.
  return result.exit_status == 0;
}

std::string MinisignKey::release_comment(std::uint64_t seconds_since_1970, const std::string& name,
                                         const std::string& os) {
  // For 1700000000 and the default names this gives "timestamp:1700000000", "file:launcher" and
  // "os:linux", separated by tabs.
  return "timestamp:" + std::to_string(seconds_since_1970) + "\tfile:" + name + "\tos:" + os;
}

std::string MinisignKey::sign_release(const std::string& file, Algorithm algorithm,
                                      const std::string& name, const std::string& os) const {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  return sign(file, algorithm, release_comment(static_cast<std::uint64_t>(seconds), name, os));
}

std::string MinisignKey::sign_at(const std::string& file, std::uint64_t seconds_since_1970,
                                 const std::string& name, const std::string& os) const {
  return sign(file, Algorithm::Hashed, release_comment(seconds_since_1970, name, os));
}

}  // namespace test_support
