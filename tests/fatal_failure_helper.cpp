// A child for the fatal-error hook's tests: installs the hook (unless told not to) and
// fails with the given message on the chosen thread.
//
//   fatal_failure_helper <how> <message> [<log file>]
//
// how: "main", "named:<name>", "unnamed", "no-hook" (fails on main before any hook),
// "throw" (a std::runtime_error escapes a raw thread), "throw-int" (so does an int).
// With a log file, every log record is appended to it as level, target and text, each
// NUL-terminated.
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "base/fatal.h"
#include "base/log.h"
#include "base/thread_name.h"
#include "client_bootstrap/panic_box.h"

namespace {

[[noreturn]] void fail(const std::string& message) {
  shared::fatal(message);
}

void log_to(const std::string& path) {
  shared::log::set_sink(
      [path](shared::log::Level level, std::string_view target, std::string_view text) {
        std::FILE* file = std::fopen(path.c_str(), "ab");
        if (file == nullptr)
          return;
        const std::string level_name = level == shared::log::Level::Error ? "error" : "other";
        for (const std::string_view field : {std::string_view(level_name), target, text}) {
          std::fwrite(field.data(), 1, field.size(), file);
          std::fputc('\0', file);
        }
        std::fclose(file);
      });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3)
    return 2;
  const std::string how = argv[1];
  const std::string message = argv[2];
  if (argc > 3)
    log_to(argv[3]);
  if (how == "no-hook")
    fail(message);

  client_bootstrap::setup_panic_box();
  if (how == "main")
    fail(message);
  if (how.starts_with("named:")) {
    std::thread([&] {
      shared::set_thread_name(how.substr(6));
      fail(message);
    }).join();
  }
  if (how == "unnamed")
    std::thread([&] { fail(message); }).join();
  if (how == "throw")
    std::thread([&] { throw std::runtime_error(message); }).join();
  if (how == "throw-int")
    std::thread([] { throw 42; }).join();
  return 3;
}
