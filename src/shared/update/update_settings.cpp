#include "shared/update/update_settings.h"

#include <string_view>

#include "base/fatal.h"
#include "build_settings.h"

namespace shared {

UpdateSettings UpdateSettings::built_in() {
  using std::chrono::seconds;
  std::optional<minisign::KeyList> update_keys;
  // The build checks the list's form; this catches whatever that lets through.
  if (const std::string_view keys = build_settings::update_public_keys; !keys.empty())
    update_keys = expect_ok(minisign::KeyList::parse(keys), "Unusable built-in update key");
  return UpdateSettings{
      .primary_endpoint = build_settings::primary_endpoint,
      .fallback_endpoint = build_settings::fallback_endpoint,
      .check = {seconds(5), seconds(5)},
      .download = {seconds(15), seconds(15)},
      .tries = 5,
      .ca_file = build_settings::ca_file,
      .update_keys = std::move(update_keys),
      .size_limit = build_settings::download_size_limit,
  };
}

}  // namespace shared
