#pragma once

#include <string>

#include "wire/update_response.h"

namespace update_server {

/// The JSON body of a check's answer: {"url":"...","len":N}, with its patch member when it has
/// one, as the bootstrap's strict reader takes it.
std::string encode_update_response(const shared::UpdateResponse& answer);

}  // namespace update_server
