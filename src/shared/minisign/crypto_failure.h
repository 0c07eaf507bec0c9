#pragma once

#include <string_view>

#include "shared/minisign/signature_error.h"

namespace shared::minisign {

/// A failure of OpenSSL named by what was being done, with the reason OpenSSL gives on the
/// calling thread's error queue, which it empties.
SignatureError crypto_failure(std::string_view what);

}  // namespace shared::minisign
