#include "base/thread_name.h"

#include <thread>

namespace shared {
namespace {

// Static initialisation runs on the main thread, before any other thread exists.
const std::thread::id main_thread_id = std::this_thread::get_id();
thread_local std::optional<std::string> current_name;

}  // namespace

void set_thread_name(std::string name) {
  current_name = std::move(name);
}

std::optional<std::string> thread_name() {
  if (current_name)
    return current_name;
  if (std::this_thread::get_id() == main_thread_id)
    return "main";
  return std::nullopt;
}

}  // namespace shared
