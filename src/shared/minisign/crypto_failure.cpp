/*
 * Joins the caller's description with the earliest error in OpenSSL's queue for this thread.
 */
#include "shared/minisign/crypto_failure.h"

#include <openssl/err.h>

#include <string>

namespace shared::minisign {

SignatureError crypto_failure(std::string_view what) {
  std::string text(what);
  if (const unsigned long code = ERR_get_error(); code != 0) {
    char reason[256];
    ERR_error_string_n(code, reason, sizeof reason);
    text += ": ";
    text += reason;
  }
  // Only one entry was taken above; any left over would be blamed for a later failure.
  ERR_clear_error();
  return SignatureError::crypto_failure(std::move(text));
}

}  // namespace shared::minisign
