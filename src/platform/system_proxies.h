#pragma once

#include <optional>

#include "base/proxy_settings.h"

namespace platform {

/// The system's proxy settings where programs get them from the system rather than from the
/// environment (macOS); none elsewhere, and where the system cannot be asked.
std::optional<shared::http::ProxySettings> system_proxies();

}  // namespace platform
