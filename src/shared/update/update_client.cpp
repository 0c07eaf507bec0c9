#include "shared/update/update_client.h"

#include <optional>

#include "platform/system_proxies.h"

namespace shared {

http::ClientSettings client_settings(const TimeLimits& limits, const UpdateSettings& settings) {
  // Asked of the system once a run, not for every endpoint and every try.
  static const std::optional<http::ProxySettings> proxies = platform::system_proxies();
  return {limits.connect, limits.request, settings.ca_file, proxies};
}

}  // namespace shared
