// The update server: HTTPS on the primary port, plain HTTP on the fallback port, both
// answering from one release folder; and the commands that act on that folder.
#include <cstdio>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "server/cli/publish_command.h"
#include "server/cli/rollout_command.h"
#include "server/cli/serve.h"
#include "server/cli/server_options.h"
#include "server/cli/status_command.h"

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  const auto rest = std::span(args).subspan(args.empty() ? 0 : 1);
  if (!args.empty() && args.front() == "publish")
    return update_server::run_publish_command(rest);
  if (!args.empty() && args.front() == "rollout")
    return update_server::run_rollout_command(rest);
  if (!args.empty() && args.front() == "prune")
    return update_server::run_prune_command(rest);
  if (!args.empty() && args.front() == "status")
    return update_server::run_status_command(rest);
  const auto command = update_server::parse_server_options(args);
  if (!command) {
    std::fprintf(stderr, "update-server: %s\nTry 'update-server --help'.\n",
                 command.error().c_str());
    return 2;
  }
  if (std::holds_alternative<update_server::HelpRequest>(*command)) {
    std::fwrite(update_server::usage_text.data(), 1, update_server::usage_text.size(), stdout);
    return 0;
  }
  return update_server::serve(std::get<update_server::ServerOptions>(*command));
}
