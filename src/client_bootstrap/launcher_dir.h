#pragma once

#include <string>

namespace client_bootstrap {

/// The launcher home directory, ~/.velmorance, created when nothing is there yet; an absolute
/// path.
std::string launcher_dir();

}  // namespace client_bootstrap
