#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <functional>
#include <span>
#include <string>

#include "base/io_error.h"

namespace shared {

/// Which step of putting a file into place failed.
enum class IntoPlaceStep { Write, Rename };

struct IntoPlaceFailure {
  IntoPlaceStep step;
  IoError error;
};

/// Puts a new file at target through temporary, a path beside it: whatever is at temporary
/// (a leftover, or a link planted there) is removed first, never followed; make writes the
/// whole new file at temporary, which is then renamed over target. A reader of target finds
/// the old file or the whole new one, and a failure leaves no temporary file.
[[nodiscard]] std::expected<void, IntoPlaceFailure> replace_file(
    const std::string& target, const std::string& temporary,
    const std::function<IoResult<void>(const std::string& temporary)>& make);

/// replace_file with bytes: the temporary is created new (never through a link), given exactly
/// the mode, whatever the umask, and synced before the rename.
[[nodiscard]] std::expected<void, IntoPlaceFailure> write_into_place(
    const std::string& target, const std::string& temporary, std::span<const std::byte> bytes,
    mode_t mode);

}  // namespace shared
