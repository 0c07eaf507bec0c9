#include "shared/progress/progress.h"

namespace shared::progress {

// The title has nowhere to be shown yet, so it is not kept.
Progress::Progress(std::string, std::uint64_t total) : total_(total) {}

}  // namespace shared::progress
