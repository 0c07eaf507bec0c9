#include "base/mapped_read.h"

#include <setjmp.h>
#include <signal.h>

#include <mutex>

namespace shared {
namespace {

// The mapping that a read on this thread is in, and where to jump when a page of it is gone.
struct Guard {
  const std::byte* begin;
  const std::byte* end;
  sigjmp_buf jump;
};

thread_local Guard* current = nullptr;
struct sigaction previous {};

void on_bus_error(int, siginfo_t* info, void*) {
  const Guard* guard = current;
  const auto* address = static_cast<const std::byte*>(info->si_addr);
  if (guard != nullptr && address >= guard->begin && address < guard->end)
    siglongjmp(const_cast<Guard*>(guard)->jump, 1);
  // Not a guarded read: the fault is met again as it would have been without this handler.
  ::sigaction(SIGBUS, &previous, nullptr);
}

void install_handler() {
  struct sigaction action {};
  action.sa_sigaction = on_bus_error;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGBUS, &action, &previous);
}

}  // namespace

bool read_mapping(std::span<const std::byte> bytes, void (*read)(void*), void* context) {
  static std::once_flag installed;
  std::call_once(installed, install_handler);
  Guard guard{bytes.data(), bytes.data() + bytes.size(), {}};
  // The signal mask is saved, so that SIGBUS, blocked in the handler, is taken again after.
  if (sigsetjmp(guard.jump, 1) != 0) {
    current = nullptr;
    return false;
  }
  current = &guard;
  read(context);
  current = nullptr;
  return true;
}

}  // namespace shared
