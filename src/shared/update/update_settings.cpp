#include "shared/update/update_settings.h"

#include <string_view>

#include "base/fatal.h"
#include "build_settings.h"

namespace shared {

UpdateSettings UpdateSettings::built_in() {
  using std::chrono::seconds;
  std::optional<minisign::PublicKey> update_key;
  // The build checks the key's form; this catches whatever that lets through.
  if (const std::string_view key = build_settings::update_public_key; !key.empty())
    update_key = expect_ok(minisign::PublicKey::parse(key), "Unusable built-in update key");
  return UpdateSettings{
      .primary_endpoint = build_settings::primary_endpoint,
      .fallback_endpoint = build_settings::fallback_endpoint,
      .check = {seconds(5), seconds(5)},
      .download = {seconds(15), seconds(15)},
      .tries = 5,
      .ca_file = build_settings::ca_file,
      .update_key = std::move(update_key),
      .size_limit = build_settings::download_size_limit,
  };
}

}  // namespace shared
