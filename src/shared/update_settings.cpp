/*
 * Joins the endpoints and CA file that build_settings supplies with time limits and a number of
 * tries that are constants here.
 */
#include "shared/update_settings.h"

#include "build_settings.h"

namespace shared {

UpdateSettings UpdateSettings::built_in() {
  using std::chrono::seconds;
  return UpdateSettings{
      .primary_endpoint = build_settings::primary_endpoint,
      .fallback_endpoint = build_settings::fallback_endpoint,
      .check = {seconds(5), seconds(5)},
      .download = {seconds(15), seconds(15)},
      .tries = 5,
      .ca_file = build_settings::ca_file,
  };
}

}  // namespace shared
