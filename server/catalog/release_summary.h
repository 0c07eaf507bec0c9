#pragma once

#include <string>
#include <vector>

#include "server/catalog/release_catalog.h"

namespace update_server {

/// What the server offers, one line each, for its start: per platform the launcher it found,
/// with its size and whether its signature lies beside it, or that there is none; and a
/// warning when no platform has one, since every check is then answered "no update".
std::vector<std::string> release_summary(ReleaseCatalog& catalog);

}  // namespace update_server
