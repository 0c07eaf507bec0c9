// Stands in for the launcher executable: records how it was started and exits.
//
// The fixture puts a script "#!<this program> <records dir>" at the launcher's path, so the
// kernel starts this program directly (a shell would reset the signal mask before anyone
// could look) with: <records dir> <script path> <the launcher's arguments...>.
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>

extern char** environ;

namespace {

void write_record(const std::string& path, const std::string& contents) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    std::perror(path.c_str());
    std::_Exit(1);
  }
  std::fwrite(contents.data(), 1, contents.size(), file);
  std::fclose(file);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3)
    return 2;
  const std::string dir = argv[1];
  write_record(dir + "/launcher.started", "");

  std::string args;
  for (int i = 3; i < argc; ++i)
    args += std::string(argv[i]) + '\0';
  write_record(dir + "/launcher.args", args);

  std::string environment;
  for (char** entry = environ; *entry != nullptr; ++entry)
    environment += std::string(*entry) + '\0';
  write_record(dir + "/launcher.environ", environment);

  char cwd[PATH_MAX];
  write_record(dir + "/launcher.cwd", ::getcwd(cwd, sizeof cwd) ? cwd : "");

  // One line each: the signals blocked and the signals ignored, by number.
  sigset_t blocked;
  ::sigprocmask(SIG_SETMASK, nullptr, &blocked);
  std::string blocked_list, ignored_list;
  for (int signal = 1; signal < NSIG; ++signal) {
    if (sigismember(&blocked, signal) == 1)
      blocked_list += std::to_string(signal) + " ";
    struct sigaction action;
    if (::sigaction(signal, nullptr, &action) == 0 && action.sa_handler == SIG_IGN)
      ignored_list += std::to_string(signal) + " ";
  }
  write_record(dir + "/launcher.signals", blocked_list + "\n" + ignored_list + "\n");

  write_record(dir + "/launcher.done", "");
  return 0;
}
