// macOS: a process runs on every online processor.
#include <thread>

#include "platform/processors.h"

namespace platform {

std::size_t usable_processors() {
  const unsigned online = std::thread::hardware_concurrency();
  return online > 0 ? online : 1;
}

}  // namespace platform
