/*
 * Puts a shell script named zenity at the front of PATH and reads back what it recorded when
 * something ran it. The script leaves its files beside itself in bin_dir_, where the reading
 * methods find them by suffix. The constructor saves three environment variables before changing
 * them and the destructor puts them back; they belong to the whole process, so overlapping
 * instances must end in reverse order.
 */
#include "support/fake_zenity.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace test_support {
namespace {

// The .done file comes last, after cat has seen the end of the input, so once it exists the other
// two are complete.
constexpr const char* recording_script = R"(#!/bin/sh
printf '%s\n' "$@" >"$0.args"
cat >"$0.input"
: >"$0.done"
)";

// Each run records by its process id.
constexpr const char* each_run_recording_script = R"(#!/bin/sh
printf '%s\n' "$@" >"$0.$$.args"
cat >"$0.$$.input"
: >"$0.$$.done"
)";

// Keeps an unset variable distinct from an empty one, so that restoring can unset it again.
std::optional<std::string> environment_value(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

}  // namespace

const char* const FakeZenity::each_run_script = each_run_recording_script;

FakeZenity::FakeZenity(const std::optional<std::string>& script)
    : bin_dir_(dir_ / "bin"),
      saved_path_(environment_value("PATH")),
      saved_display_(environment_value("DISPLAY")),
      saved_wayland_display_(environment_value("WAYLAND_DISPLAY")) {
  std::filesystem::create_directory(bin_dir_);
  write_file(bin_dir_ + "/zenity", script.value_or(recording_script), 0755);
  set_environment("PATH", bin_dir_ + ":" + saved_path_.value_or("/usr/bin:/bin"));
  set_environment("DISPLAY", ":99");
  set_environment("WAYLAND_DISPLAY", std::nullopt);
}

FakeZenity::~FakeZenity() {
  set_environment("PATH", saved_path_);
  set_environment("DISPLAY", saved_display_);
  set_environment("WAYLAND_DISPLAY", saved_wayland_display_);
}

void FakeZenity::set_environment(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

bool FakeZenity::ended() const {
  const std::string done = bin_dir_ + "/zenity.done";
  // At most 500 waits of 20 ms, about 10 seconds in all.
  for (int i = 0; i < 500 && !std::filesystem::exists(done); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return std::filesystem::exists(done);
}

std::string FakeZenity::args() const {
  return read_file(bin_dir_ + "/zenity.args");
}

std::string FakeZenity::input() const {
  return read_file(bin_dir_ + "/zenity.input");
}

std::vector<ZenityRun> FakeZenity::ended_runs(std::size_t count) const {
  std::vector<std::string> ended;
  for (int i = 0; i < 500 && ended.size() < count; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Each pass lists the folder afresh, so runs found earlier must be dropped or they would count
    // twice.
    ended.clear();
    for (const auto& entry : std::filesystem::directory_iterator(bin_dir_)) {
      std::string path = entry.path().string();
      // Cutting the 5 characters of ".done" turns zenity.1234.done into zenity.1234, the stem of
      // that run's other files.
      if (path.ends_with(".done"))
        ended.push_back(path.substr(0, path.size() - 5));
    }
  }
  // Holds fewer than count runs after a timeout, and more when extra runs have ended.
  std::vector<ZenityRun> runs;
  for (const std::string& run : ended)
    runs.push_back({read_file(run + ".args"), read_file(run + ".input")});
  return runs;
}

void FakeZenity::reset() const {
  for (const char* suffix : {".args", ".input", ".done"})
    std::filesystem::remove(bin_dir_ + "/zenity" + suffix);
}

}  // namespace test_support
