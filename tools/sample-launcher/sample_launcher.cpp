// A stand-in for a real launcher: shows what the bootstrap handed over, one argument per
// line, and where it was started.
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace {

// The bootstrap argument spans several lines; escaping keeps each argument on one line.
std::string one_line(std::string_view text) {
  std::string line;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      line += "\\n";
    } else if (c == '\\') {
      line += "\\\\";
    } else if (byte < 0x20 || byte == 0x7f) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      line += escaped;
    } else {
      line += c;
    }
  }
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  std::error_code error;
  const auto directory = std::filesystem::current_path(error);
  std::printf(
      "Sample launcher: working directory %s\n",
      error ? ("unknown (" + error.message() + ")").c_str() : one_line(directory.string()).c_str());
  for (int i = 1; i < argc; ++i) {
    std::printf("Sample launcher: argument %d: %s\n", i, one_line(argv[i]).c_str());
  }
  return 0;
}
