#pragma once

#include <optional>
#include <string>

#include "server/catalog/release_catalog.h"
#include "server/http/cache_policy.h"
#include "server/rollout/rollout_file.h"

namespace update_server {

class ClientGate;
class FolderWatch;
class ServerMetrics;

/// What one listener needs to answer: the release files, their rollouts and the view of them, its
/// own scheme and the base URL to put into answers instead of the one a request arrived at.
struct Site {
  ReleaseCatalog* catalog = nullptr;
  RolloutStates* rollouts = nullptr;
  std::string scheme;  // "https" or "http"
  std::optional<std::string> public_url;
  CachePolicy cache;
  ServerMetrics* metrics = nullptr;  // shared by the listeners; null: nothing counted
  bool serves_metrics = true;        // GET /metrics here, else on a listener of its own
  ClientGate* clients = nullptr;     // the per-address cap and the trusted proxies; null: none
  /// The view of the folder that checks are answered from; null: they look at the files.
  FolderWatch* folder = nullptr;
};

}  // namespace update_server
