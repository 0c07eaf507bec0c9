// A request framed as the server frames it, then taken by the direct check path: the check's
// parts lie inside the request, its answer is one whole HTTP answer whose body the client
// decodes when it is a 200, and the log line about it is one line.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz_check.h"
#include "server/catalog/release_catalog.h"
#include "server/folder/release_folder.h"
#include "server/http/request_framing.h"
#include "server/http/request_log.h"
#include "server/net/client_gate.h"
#include "server/net/connection.h"
#include "server/net/connection_limits.h"
#include "server/net/send_queue.h"
#include "server/net/transport.h"
#include "server/net/trusted_proxies.h"
#include "server/rollout/rollout_file.h"
#include "server/routes/check_route.h"
#include "server/routes/direct_check.h"
#include "server/routes/request_context.h"
#include "server/routes/site.h"
#include "wire/update_response.h"
#include "temporary_folder.h"

namespace {

using namespace update_server;

// A release folder with one launcher, for the checks to be answered from.
// The peer is a trusted proxy, so that the fields naming its client count.
struct Server {
  fuzz_support::TemporaryFolder folder;
  ReleaseFolder releases;
  ReleaseCatalog catalog;
  RolloutStates rollouts;
  ClientGate clients;
  Site site;

  Server()
      : releases(open_releases(folder.with_file("linux/launcher", "launcher bytes"))),
        catalog(releases),
        rollouts(releases.root()),
        clients(0, 64, trusting("127.0.0.1")),
        site{&catalog, &rollouts, "http", std::nullopt, {}} {
    site.clients = &clients;
  }

  static TrustedProxies trusting(std::string_view address) {
    TrustedProxies proxies;
    if (!proxies.add(address))
      std::abort();
    return proxies;
  }

  static ReleaseFolder open_releases(const std::string& path) {
    auto folder = ReleaseFolder::open(path);
    if (!folder)
      std::abort();
    return std::move(*folder);
  }
};

bool inside(std::string_view part, std::string_view whole) {
  return part.empty() ||
         (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

// What the queue holds, as a client would receive it.
std::string sent(SendQueue& queue) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, ends) != 0)
    std::abort();
  const shared::sys::FileDescriptor client(ends[1]);
  Transport transport(shared::sys::FileDescriptor(ends[0]), nullptr);
  FUZZ_CHECK(queue.send(transport, 1 << 20) == Io::Done);
  std::string bytes(1 << 16, '\0');
  const ssize_t count = ::read(client.get(), bytes.data(), bytes.size());
  FUZZ_CHECK(count > 0);
  bytes.resize(static_cast<std::size_t>(count));
  return bytes;
}

void check_answer(const std::string& answer) {
  FUZZ_CHECK(answer.starts_with("HTTP/1.1 "));
  const auto head_end = answer.find("\r\n\r\n");
  FUZZ_CHECK(head_end != std::string::npos);
  const std::string_view body = std::string_view(answer).substr(head_end + 4);
  const std::string length = "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  FUZZ_CHECK(answer.find(length) < head_end);
  if (answer.starts_with("HTTP/1.1 200 "))
    FUZZ_CHECK(shared::decode_update_response(body).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Server server;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  RequestFramer framer(ConnectionLimits().framing);
  const Framing framing = framer.scan(bytes);
  const auto* framed = std::get_if<FramedRequest>(&framing);
  if (framed == nullptr)
    return 0;
  const std::string_view request = bytes.substr(0, framed->size);
  const std::optional<DirectCheck> check = read_direct_check(request);
  if (!check)
    return 0;
  FUZZ_CHECK(inside(check->target, request) && inside(check->host, request));
  FUZZ_CHECK(inside(check->body, request) && request.ends_with(check->body));
  FUZZ_CHECK(check->target == "/update-check.php" || check->target == "//update-check.php");

  const Peer peer{"127.0.0.1", 40000, "127.0.0.1", 8080};
  SendQueue queue;
  const ReceivedRequest received{request, peer, -1, false, false};
  static CheckRoom room;
  RequestContext context;
  context.check_room = &room;
  // Never flushed: the lines are looked at, not written.
  LogLines log;
  const AfterAnswer after =
      answer_direct_check(server.site, *check, received, ConnectionLimits(), queue, context, log);
  // The catalog reads each release where it is asked for: no answer waits for one.
  FUZZ_CHECK(after != AfterAnswer::AskAgain);
  FUZZ_CHECK((after == AfterAnswer::Close) == check->client_closes);
  check_answer(sent(queue));

  // The log line tells of the answer in one line, whatever the check held.
  FUZZ_CHECK(log.pending().find_first_of("\r\n") == log.pending().size() - 1);
  FUZZ_CHECK(answer_check_body(server.site, room, nullptr, check->body,
                               {check->host, "", 8080, peer.remote_ip}) == CheckAnswered::Yes);
  const std::string client =
      server.clients.proxies().client_of(peer.remote_ip, check->forwarded_for, check->real_ip);
  const std::string line =
      request_log_line("http", {peer.remote_ip, peer.remote_port, "POST", check->target, client},
                       room.response.response.status, room.response.note);
  FUZZ_CHECK(line.find_first_of("\r\n") == std::string::npos);
  return 0;
}
