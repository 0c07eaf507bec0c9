// Linux programs get their proxies through the environment, which libcurl reads itself.
#include "platform/system_proxies.h"

namespace platform {

std::optional<shared::http::ProxySettings> system_proxies() {
  return std::nullopt;
}

}  // namespace platform
