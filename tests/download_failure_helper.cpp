// A child for the update procedure's failing runs: runs it to its end against the endpoints
// given, with download_bootstrap_test's short limits, and writes each log record to standard
// error as "log <target>: <text>". A failure is shown as the bootstrap shows it: with no
// display, its message box goes there too.
//
//   download_failure_helper <primary endpoint> <fallback endpoint> <CA file> <target>
//                           [<update key>]
//
// The update key is the base64 line of a minisign public key.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/log.h"
#include "client_bootstrap/driver.h"
#include "client_bootstrap/player_messages.h"
#include "shared/minisign/key_list.h"
#include "shared/minisign/public_key.h"
#include "shared/update/download_bootstrap.h"

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  if (argc < 5)
    return 2;
  shared::UpdateSettings settings{
      .primary_endpoint = argv[1],
      .fallback_endpoint = argv[2],
      .check = {10s, 2s},
      .download = {10s, 2s},
      .tries = 5,
      .ca_file = argv[3],
      .update_keys = std::nullopt,
  };
  if (argc > 5) {
    auto keys = shared::minisign::KeyList::parse(argv[5]);
    if (!keys)
      return 2;
    settings.update_keys = std::move(*keys);
  }
  // The errors, the records that end a run; the warnings of each failed try are read by the
  // end-to-end tests of the system log.
  shared::log::set_sink(
      [](shared::log::Level, std::string_view where, std::string_view text) {
        std::fprintf(stderr, "log %s: %s\n", std::string(where).c_str(), std::string(text).c_str());
      },
      shared::log::Level::Error);
  const shared::model::FileSignature bootstrap{"/opt/game/bootstrap",
                                               "0123456789abcdef0123456789abcdef01234567", 123456};
  if (auto updated = shared::download_bootstrap(
          settings, shared::Caller::Bootstrap, std::nullopt, bootstrap, argv[4],
          client_bootstrap::download_texts(shared::Caller::Bootstrap));
      !updated) {
    client_bootstrap::report_failure(std::move(updated.error()));
  }
  return 3;
}
