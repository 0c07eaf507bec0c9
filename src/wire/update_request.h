#pragma once

#include <optional>
#include <string>

#include "shared/model/file_signature.h"

namespace shared {

/// The body of the update check: what is installed and on which platform.
struct UpdateRequest {
  model::FileSignature bootstrap;
  std::optional<model::FileSignature> launcher;
  std::string os;
  bool is_64_bit = false;
  bool from_launcher = false;
};

/// Compact JSON, members in declaration order. Cannot fail.
std::string encode_update_request(const UpdateRequest& request);

}  // namespace shared
