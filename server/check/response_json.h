#pragma once

#include <string>

#include "wire/update_response.h"

namespace update_server {

/// Appends the JSON body of a check's answer to out: {"url":"...","len":N}, with its patch
/// member when it has one, as the bootstrap's strict reader takes it.
void write_update_response(std::string& out, const shared::UpdateResponse& answer);

}  // namespace update_server
