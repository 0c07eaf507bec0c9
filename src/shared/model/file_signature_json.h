#pragma once

#include <string>

#include "shared/model/file_signature.h"

namespace shared::model {

/// Appends the signature as a compact JSON object: `{"path":…,"hash":…,"len":…}`.
void write_json(std::string& out, const FileSignature& signature);

}  // namespace shared::model
