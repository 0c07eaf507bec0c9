#pragma once

#include <string>

/// What the end-to-end tests install and offer as the launcher, and what the bootstrap prints.
namespace test_support {

/// Launchers that say which of them ran.
inline const std::string old_launcher = "#!/bin/sh\necho old launcher ran\n";
inline const std::string new_launcher = "#!/bin/sh\necho new launcher ran\n";

/// The line the bootstrap prints before it downloads a launcher.
inline const std::string downloading = "Launcher update available. Downloading...\n";

}  // namespace test_support
