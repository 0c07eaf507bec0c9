#pragma once

#include <string_view>

#include "shared/http/http_client.h"
#include "shared/update/update_settings.h"

/// The HTTP client as the update procedure uses it, for the check and the download alike.
namespace shared {

/// The User-Agent of every request: a browser's, as update servers of this kind expect.
inline constexpr std::string_view browser_identification =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/51.0.2704.103 Safari/537.36";

/// A client's settings under the given time limits, with the system's proxy settings.
http::ClientSettings client_settings(const TimeLimits& limits, const UpdateSettings& settings);

}  // namespace shared
