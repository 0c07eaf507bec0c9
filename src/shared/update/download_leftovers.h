#pragma once

#include <string>

namespace shared {

/// Whether a run that was killed, or could not remove them, left a download's temporary files
/// beside target: the patch and the file being made.
bool has_download_leftovers(const std::string& target);

/// Removes those files, never following a link at their place. The caller holds the download
/// lock, so that they are no other bootstrap's files in use. A removal that fails is logged;
/// the run goes on, and the next tries again.
void remove_download_leftovers(const std::string& target);

}  // namespace shared
