/*
 * Sets up directories for a home, a PATH and records, runs a bootstrap program with them, and
 * reads back what it did. Fake dialog tools and a fake launcher are put in place before the run
 * and leave records, which the reading methods afterwards turn into argument lists, an environment
 * and signal numbers. A run builds the whole environment anew and, if asked for, keeps a fallback
 * update server alive until the program ends. The free functions take a recorded dialog call
 * apart, split the source position off a failure message and check that position against the
 * source tree.
 */
#include "support/bootstrap_fixture.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/update_servers.h"

namespace test_support {
namespace {

// The records are NUL-terminated fields, so line feeds in arguments survive.
std::vector<std::string> split_fields(const std::string& data) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  // Each field ends at a NUL, so an empty field is kept and anything after the last NUL is
  // dropped.
  for (std::size_t end; (end = data.find('\0', start)) != std::string::npos; start = end + 1)
    fields.push_back(data.substr(start, end - start));
  return fields;
}

std::string quote_for_shell(const std::string& text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      // A single quote cannot be escaped inside single quotes: this closes them, adds an escaped
      // quote and opens them again, so it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// The tools the scripts use are named by absolute path: PATH holds only the fake bin.
std::string dialog_script(const std::string& record) {
  // The script appends, so calls add up over a run. The count in front separates one call from the
  // next and lets a call without arguments leave a trace.
  return "#!/bin/sh\n"
         "# Records one call: the argument count, then each argument, all NUL-terminated.\n"
         "{ printf '%s\\0' \"$#\"; for a in \"$@\"; do printf '%s\\0' \"$a\"; done; } >> " +
         quote_for_shell(record) + "\n";
}

// The kernel starts the fake launcher program itself for this script; see fake_launcher.cpp.
std::string launcher_script(const std::string& records) {
  const std::string line = "#!" FAKE_LAUNCHER_PATH " " + records + "\n";
  // Checked before anything is written, because the kernel reads only a limited length of a #!
  // line, and a path cut there would fail far from its cause.
  if (line.size() > 255 || records.find_first_of(" \t\n") != std::string::npos)
    throw std::runtime_error("the fake launcher's paths do not fit in a #! line: " + line);
  return line;
}

std::vector<int> signal_numbers(const std::string& line) {
  std::vector<int> numbers;
  std::istringstream words(line);
  for (int number; words >> number;)
    numbers.push_back(number);
  return numbers;
}

std::string source_root() {
  return std::string(TESTS_SOURCE_DIR) + "/..";
}

}  // namespace

BootstrapHome::BootstrapHome(UpdateServer update_server)
    : home_(root_ / "home"),
      bin_(root_ / "bin"),
      records_(root_ / "records"),
      update_server_(update_server) {
  for (const std::string& dir : {home_, bin_, records_})
    std::filesystem::create_directory(dir);
  install_dialog("zenity");
}

// Recording comes before the exit line, so a dialog made to fail is recorded too. Installing a
// name again replaces the script and leaves its earlier record.
void BootstrapHome::install_dialog(const std::string& name, int exit_status) {
  write_file(bin_ + "/" + name,
             dialog_script(records_ + "/" + name) + "exit " + std::to_string(exit_status) + "\n",
             0755);
}

void BootstrapHome::install_program(const std::string& path) {
  std::filesystem::create_symlink(path,
                                  bin_ + "/" + std::filesystem::path(path).filename().string());
}

void BootstrapHome::remove_dialog(const std::string& name) {
  std::filesystem::remove(bin_ + "/" + name);
}

std::vector<std::vector<std::string>> BootstrapHome::dialog_calls(const std::string& name) const {
  const std::string record = records_ + "/" + name;
  std::vector<std::vector<std::string>> calls;
  if (!std::filesystem::exists(record))
    return calls;
  const std::vector<std::string> fields = split_fields(read_file(record));
  for (std::size_t at = 0; at < fields.size();) {
    // The fields 2, --error, x, 0 are read as one call with two arguments and one with none. The
    // check that follows comes before the iterators are formed, which must not pass the end.
    const std::size_t count = std::stoul(fields[at++]);
    if (at + count > fields.size())
      throw std::runtime_error("truncated dialog record " + record);
    calls.emplace_back(fields.begin() + static_cast<std::ptrdiff_t>(at),
                       fields.begin() + static_cast<std::ptrdiff_t>(at + count));
    at += count;
  }
  return calls;
}

void BootstrapHome::install_launcher() {
  std::filesystem::create_directories(launcher_home());
  write_file(launcher_path(), launcher_script(records_), 0755);
}

bool BootstrapHome::launcher_started() const {
  return std::filesystem::exists(records_ + "/launcher.started");
}

std::optional<LauncherRun> BootstrapHome::wait_for_launcher(
    std::chrono::milliseconds timeout) const {
  const std::string done = records_ + "/launcher.done";
  // The other records are read only once this file exists; without the wait they could be missing
  // or half written.
  if (!wait_until([&] { return std::filesystem::exists(done); }, timeout))
    return std::nullopt;
  LauncherRun run;
  run.args = split_fields(read_file(records_ + "/launcher.args"));
  for (const std::string& entry : split_fields(read_file(records_ + "/launcher.environ"))) {
    // Splits at the first equals sign, so A=b=c gives b=c for A. An entry without one keeps its
    // whole text as the name and gets an empty value.
    const auto equals = entry.find('=');
    run.environment[entry.substr(0, equals)] =
        equals == std::string::npos ? "" : entry.substr(equals + 1);
  }
  run.working_directory = read_file(records_ + "/launcher.cwd");
  std::istringstream signals(read_file(records_ + "/launcher.signals"));
  std::string blocked, ignored;
  std::getline(signals, blocked);
  std::getline(signals, ignored);
  run.blocked_signals = signal_numbers(blocked);
  run.ignored_signals = signal_numbers(ignored);
  return run;
}

void BootstrapHome::copy_bootstrap_to(const std::string& path, unsigned mode,
                                      const std::string& program) const {
  std::filesystem::copy_file(program, path, std::filesystem::copy_options::overwrite_existing);
  if (::chmod(path.c_str(), mode) != 0)
    throw std::runtime_error("chmod failed for " + path);
}

std::map<std::string, std::optional<std::string>> BootstrapHome::environment() const {
  auto env = sanitizer_settings();
  // insert leaves names that are already there unchanged, whereas the assignment in run_served
  // lets a test's own values win.
  env.insert({{"HOME", home_}, {"PATH", bin_}, {"DISPLAY", ":97"}});
  return env;
}

template <class Run>
ProcessResult BootstrapHome::run_served(ProcessOptions options, Run run) const {
  // A normal start asks the update endpoints first: the fallback answers that no update is due,
  // the primary refuses the connection.
  std::unique_ptr<TestServer> server;
  // The server is owned outside this block so that it lives until the run has returned.
  if (update_server_ == UpdateServer::Serve) {
    server = serve_fallback(
        [](const RecordedRequest&) { return Reply::answer(200, R"({"url":"","len":0})"); });
  }
  auto env = environment();
  for (auto& [name, value] : options.env)
    env[name] = value;
  options.env = std::move(env);
  options.clear_env = true;
  return run(std::move(options));
}

ProcessResult BootstrapHome::run(ProcessOptions options, const std::string& program) const {
  return run_served(std::move(options),
                    [&](ProcessOptions ready) { return run_process(program, ready); });
}

ProcessResult BootstrapHome::run_with_syslog(const SyslogSocket& socket, ProcessOptions options,
                                             const std::string& program) const {
  return run_served(std::move(options), [&](ProcessOptions ready) {
    // Qualified, because inside the class the plain name finds this method and not the free
    // function.
    return test_support::run_with_syslog(socket, program, std::move(ready));
  });
}

std::optional<DialogBox> parse_zenity_call(const std::vector<std::string>& args) {
  if (args.size() != 4 || args[0] != "--error" || args[1] != "--no-markup" ||
      !args[2].starts_with("--title=") || !args[3].starts_with("--text=")) {
    return std::nullopt;
  }
  return DialogBox{args[2].substr(8), args[3].substr(7)};
}

std::optional<DialogBox> parse_kdialog_call(const std::vector<std::string>& args) {
  if (args.size() != 4 || args[0] != "--title" || args[2] != "--error")
    return std::nullopt;
  return DialogBox{args[1], args[3]};
}

std::optional<std::pair<std::string, FailurePoint>> split_failure_point(const std::string& text) {
  const auto marker = text.rfind("': ");
  if (marker == std::string::npos)
    return std::nullopt;
  const std::string location = text.substr(marker + 3);
  const auto last = location.rfind(':');
  if (last == std::string::npos || last == 0)
    return std::nullopt;
  const auto middle = location.rfind(':', last - 1);
  if (middle == std::string::npos || middle == 0)
    return std::nullopt;
  const std::string line = location.substr(middle + 1, last - middle - 1);
  const std::string column = location.substr(last + 1);
  const auto all_digits = [](const std::string& digits) {
    return !digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos;
  };
  if (!all_digits(line) || !all_digits(column))
    return std::nullopt;
  return std::pair{text.substr(0, marker + 1),
                   FailurePoint{location.substr(0, middle), static_cast<unsigned>(std::stoul(line)),
                                static_cast<unsigned>(std::stoul(column))}};
}

// The column only has to lie within the line. The text is looked for from the start of that line
// to the first line ending in a semicolon, or to the end of the file.
bool points_at(const FailurePoint& point, const std::string& text_on_line) {
  std::ifstream source(source_root() + "/" + point.file);
  if (!source || point.line == 0 || point.column == 0)
    return false;
  std::string line;
  for (unsigned number = 1; number <= point.line; ++number) {
    if (!std::getline(source, line))
      return false;
  }
  if (point.column > line.size())
    return false;
  // A call may be wrapped over several lines: look through the whole statement.
  std::string statement = line;
  while (!line.ends_with(';') && std::getline(source, line))
    statement += "\n" + line;
  return statement.find(text_on_line) != std::string::npos;
}

std::string sha1sum(const std::string& path) {
  const ProcessResult result = run_process("/usr/bin/sha1sum", {.args = {path}});
  // A line for a name with a backslash or line feed starts with a backslash.
  const std::size_t start = result.out.starts_with('\\') ? 1 : 0;
  if (result.exit_status != 0 || result.out.size() < start + 40)
    throw std::runtime_error("sha1sum failed for " + path + ": " + result.err);
  return result.out.substr(start, 40);
}

std::optional<unsigned> file_mode(const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0)
    return std::nullopt;
  // Drops the file type and keeps the permission bits together with setuid, setgid and sticky.
  return static_cast<unsigned>(info.st_mode & 07777);
}

bool entry_exists(const std::string& path) {
  struct stat info;
  // lstat does not follow a symlink, so one whose target is gone still counts.
  return ::lstat(path.c_str(), &info) == 0;
}

}  // namespace test_support
