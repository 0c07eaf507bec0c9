/*
 * Wraps POSIX calls for files, directories, child processes, pipes and the environment, turning
 * failures into IoError values instead of exceptions or errno. FileDescriptor owns a descriptor
 * and closes it when it goes; the open functions share open_with, and the spawn functions share
 * spawn_child, which prepares signals, standard input and environment for the child. A spawned
 * child is collected later with wait_for. Some calls repeat themselves after a signal and others
 * report the interruption, so callers have to know which kind they use.
 */
#include "base/system.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <thread>

extern char** environ;

namespace shared::sys {

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  // Without this check a self-move would close the descriptor and keep its number.
  if (this != &other) {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0)
    ::close(fd_);
}

IoResult<void> FileDescriptor::close() {
  // The number is given up before closing, so the destructor does not close it again even if this
  // close fails; a second call does nothing and succeeds. Unlike the destructor, this reports the
  // error.
  const int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0)
    return std::unexpected(IoError::last_os_error());
  return {};
}

namespace {

// Close-on-exec is set in the same call that opens the file, so a child started at that moment by
// another thread cannot inherit it. The mode counts only with O_CREAT, and the process's umask is
// taken off it.
IoResult<FileDescriptor> open_with(const std::string& path, int flags, mode_t mode = 0) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0)
    return std::unexpected(IoError::last_os_error());
  return FileDescriptor(fd);
}

}  // namespace

IoResult<FileDescriptor> open_read(const std::string& path) {
  return open_with(path, O_RDONLY);
}

IoResult<FileDescriptor> open_write(const std::string& path, mode_t mode) {
  return open_with(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
}

// O_NOFOLLOW refuses a symbolic link only as the last component of the path; links in the
// directories before it are still followed.
IoResult<FileDescriptor> open_read_no_follow(const std::string& path) {
  return open_with(path, O_RDONLY | O_NOFOLLOW);
}

IoResult<FileDescriptor> open_write_no_follow(const std::string& path, mode_t mode) {
  return open_with(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, mode);
}

// O_EXCL makes an existing entry an error, even a dangling link, so success means that this call
// created the file. It is opened for reading too, so the caller can rewind and read back what it
// wrote.
IoResult<FileDescriptor> create_new(const std::string& path, mode_t mode) {
  return open_with(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
}

IoResult<void> rewind(const FileDescriptor& fd) {
  // lseek returns the new offset, so anything but 0 is a failure, as on a pipe, which cannot seek.
  if (::lseek(fd.get(), 0, SEEK_SET) != 0)
    return std::unexpected(IoError::last_os_error());
  return {};
}

// Fills the buffer from offset without moving the descriptor's own position. A count below the
// buffer's size means the file ended: with 10 bytes in the file, offset 4 and a buffer of 16, the
// first pread gives 6, the next 0, and the answer is 6.
IoResult<std::size_t> read_all_at(const FileDescriptor& fd, std::span<std::byte> buffer,
                                  std::uint64_t offset) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const ssize_t count = ::pread(fd.get(), buffer.data() + filled, buffer.size() - filled,
                                  static_cast<off_t>(offset + filled));
    if (count < 0) {
      if (errno == EINTR)
        continue;
      return std::unexpected(IoError::last_os_error());
    }
    if (count == 0)
      break;
    filled += static_cast<std::size_t>(count);
  }
  return filled;
}

// One call only: the count may be short, 0 means the end for a nonempty buffer, and an
// interruption comes back as an error for the caller to retry or report.
IoResult<std::size_t> read(const FileDescriptor& fd, std::span<std::byte> buffer) {
  const ssize_t count = ::read(fd.get(), buffer.data(), buffer.size());
  if (count < 0)
    return std::unexpected(IoError::last_os_error());
  return static_cast<std::size_t>(count);
}

IoResult<std::size_t> write(const FileDescriptor& fd, std::span<const std::byte> data) {
  const ssize_t count = ::write(fd.get(), data.data(), data.size());
  if (count < 0)
    return std::unexpected(IoError::last_os_error());
  return static_cast<std::size_t>(count);
}

// Goes on after short writes and interruptions until nothing is left. On an error, earlier pieces
// may already have been written.
IoResult<void> write_all(const FileDescriptor& fd, std::span<const std::byte> data) {
  while (!data.empty()) {
    const ssize_t count = ::write(fd.get(), data.data(), data.size());
    if (count < 0) {
      if (errno == EINTR)
        continue;
      return std::unexpected(IoError::last_os_error());
    }
    // A write that takes nothing would otherwise repeat forever.
    if (count == 0) {
      return std::unexpected(IoError::custom(ErrorKind::WriteZero, "failed to write whole buffer"));
    }
    data = data.subspan(static_cast<std::size_t>(count));
  }
  return {};
}

IoResult<std::uint64_t> file_size(const FileDescriptor& fd) {
  struct stat info;
  if (::fstat(fd.get(), &info) != 0)
    return std::unexpected(IoError::last_os_error());
  return static_cast<std::uint64_t>(info.st_size);
}

IoResult<void> sync(const FileDescriptor& fd) {
  if (::fsync(fd.get()) != 0)
    return std::unexpected(IoError::last_os_error());
  return {};
}

// LOCK_NB makes a lock held elsewhere an immediate error instead of a wait. The lock belongs to
// the open file description, so it lasts until that is closed or unlocked, and a second open of
// the same file conflicts even within this process.
IoResult<void> try_lock_exclusive(const FileDescriptor& fd) {
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
    return std::unexpected(IoError::last_os_error());
  return {};
}

// Follows links, so a dangling link counts as absent, as does a path that cannot be examined.
bool exists(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

bool is_same_file(const std::string& path, const std::string& file) {
  struct stat entry;
  struct stat target;
  // The path itself is not followed but file is: a symbolic link at path that points to file is
  // not the same file, while a hard link is. Inode numbers are unique only within a device, so
  // both are compared.
  return ::lstat(path.c_str(), &entry) == 0 && ::stat(file.c_str(), &target) == 0 &&
         entry.st_dev == target.st_dev && entry.st_ino == target.st_ino;
}

bool is_regular_file(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

IoResult<void> remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0)
    return std::unexpected(IoError::last_os_error());
  return {};
}

// Looks at the entry itself, so a dangling link is present here though exists denies it, and the
// error tells absence from other failures.
IoResult<void> entry_present(const std::string& path) {
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0)
    return std::unexpected(IoError::last_os_error());
  return {};
}

IoResult<void> remove_if_present(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(IoError::last_os_error());
  return {};
}

IoResult<void> make_directory(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0)
    return std::unexpected(IoError::last_os_error());
  return {};
}

IoResult<mode_t> permissions(const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0)
    return std::unexpected(IoError::last_os_error());
  // Drops the file type bits: 0100644 for a regular file becomes 0644.
  return info.st_mode & 07777;
}

IoResult<void> make_directories(const std::string& path) {
  std::error_code error;
  // Directories that already exist are no error here, unlike in make_directory.
  std::filesystem::create_directories(path, error);
  if (error)
    return std::unexpected(IoError::from_errno(error.value()));
  return {};
}

IoResult<void> change_directory(const std::string& path) {
  if (::chdir(path.c_str()) != 0)
    return std::unexpected(IoError::last_os_error());
  return {};
}

IoResult<std::string> current_directory() {
  std::vector<char> buffer(4096);
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    // ERANGE means the path did not fit, so the buffer doubles, from 4096 to 8192 and on; other
    // errors end the search.
    if (errno != ERANGE)
      return std::unexpected(IoError::last_os_error());
    buffer.resize(buffer.size() * 2);
  }
  return std::string(buffer.data());
}

namespace {

// Repeats a call that a signal interrupted; the call returns 0 on success.
template <class Call>
IoResult<void> until_not_interrupted(Call call) {
  while (call() != 0) {
    if (errno != EINTR)
      return std::unexpected(IoError::last_os_error());
  }
  return {};
}

}  // namespace

IoResult<void> set_permissions(const std::string& path, mode_t mode) {
  return until_not_interrupted([&] { return ::chmod(path.c_str(), mode); });
}

IoResult<void> set_permissions(const FileDescriptor& fd, mode_t mode) {
  return until_not_interrupted([&] { return ::fchmod(fd.get(), mode); });
}

IoResult<void> rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    return std::unexpected(IoError::last_os_error());
  return {};
}

namespace {

// Owns the spawn attributes: an empty signal mask and SIGPIPE back at its default action,
// since this process ignores it and children would otherwise inherit that.
class SpawnAttributes {
 public:
  SpawnAttributes() {
    posix_spawnattr_init(&attributes_);
    sigset_t empty;
    sigemptyset(&empty);
    posix_spawnattr_setsigmask(&attributes_, &empty);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes_, &defaults);
    // The mask and the default set above take effect only with these flags.
    posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  const posix_spawnattr_t* get() const { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

enum class Lookup { Path, Exact };

// Owns the file actions of a spawn: none, or the child's standard input from a descriptor.
class SpawnFileActions {
 public:
  explicit SpawnFileActions(const FileDescriptor* input) {
    if (input == nullptr)
      return;
    posix_spawn_file_actions_init(&actions_);
    // The copy at descriptor 0 is made in the child alone and is without close-on-exec, so it
    // outlives the exec even when the original closes there.
    posix_spawn_file_actions_adddup2(&actions_, input->get(), STDIN_FILENO);
    used_ = true;
  }
  ~SpawnFileActions() {
    if (used_)
      posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;

  const posix_spawn_file_actions_t* get() const { return used_ ? &actions_ : nullptr; }

 private:
  posix_spawn_file_actions_t actions_;
  bool used_ = false;
};

// This process's environment with each "NAME=value" of settings in place of any variable of
// that name.
std::vector<char*> environment_with(const std::vector<std::string>& settings) {
  std::vector<char*> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view name(*entry, std::strcspn(*entry, "="));
    // The '=' after the name must match too: "PATH=/bin" replaces PATH but leaves PATHEXT alone.
    const bool replaced = std::ranges::any_of(settings, [&](const std::string& setting) {
      return setting.starts_with(name) && setting.size() > name.size() &&
             setting[name.size()] == '=';
    });
    if (!replaced)
      entries.push_back(*entry);
  }
  for (const std::string& setting : settings)
    entries.push_back(const_cast<char*>(setting.c_str()));
  entries.push_back(nullptr);
  return entries;
}

// Builds argv with the program's name first and a null pointer last, as exec expects. The casts
// only fit the C signature; the strings are not modified.
IoResult<pid_t> spawn_child(Lookup lookup, const std::string& program,
                            const std::vector<std::string>& args,
                            const FileDescriptor* input = nullptr,
                            char* const* environment = environ) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  const SpawnAttributes attributes;
  const SpawnFileActions actions(input);
  pid_t child = 0;
  const int error = lookup == Lookup::Path
                        ? posix_spawnp(&child, program.c_str(), actions.get(), attributes.get(),
                                       argv.data(), environment)
                        : posix_spawn(&child, program.c_str(), actions.get(), attributes.get(),
                                      argv.data(), environment);
  // posix_spawn returns the error number itself rather than setting errno.
  if (error != 0)
    return std::unexpected(IoError::from_errno(error));
  return child;
}

}  // namespace

IoResult<pid_t> spawn(const std::string& program, const std::vector<std::string>& args) {
  return spawn_child(Lookup::Exact, program, args);
}

IoResult<pid_t> spawn_from_path(const std::string& program, const std::vector<std::string>& args) {
  return spawn_child(Lookup::Path, program, args);
}

IoResult<pid_t> spawn_from_path_reading(const std::string& program,
                                        const std::vector<std::string>& args,
                                        const FileDescriptor& input) {
  return spawn_child(Lookup::Path, program, args, &input);
}

IoResult<pid_t> spawn_from_path_setting(const std::string& program,
                                        const std::vector<std::string>& args,
                                        const std::vector<std::string>& settings) {
  // Kept in a local so that the array lives through the spawn call.
  const std::vector<char*> environment = environment_with(settings);
  return spawn_child(Lookup::Path, program, args, nullptr, environment.data());
}

namespace {

IoResult<void> make_nonblocking(const FileDescriptor& fd) {
  // The present flags are read first so that adding O_NONBLOCK keeps the others.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0)
    return std::unexpected(IoError::last_os_error());
  return {};
}

}  // namespace

IoResult<Pipe> make_pipe() {
  // pipe2 would set close-on-exec at once, but macOS has only pipe.
  int fds[2];
  if (::pipe(fds) != 0)
    return std::unexpected(IoError::last_os_error());
  // Both ends are owned before anything else can fail, so an early return closes them.
  Pipe pipe{FileDescriptor(fds[0]), FileDescriptor(fds[1])};
  if (::fcntl(pipe.read_end.get(), F_SETFD, FD_CLOEXEC) != 0 ||
      ::fcntl(pipe.write_end.get(), F_SETFD, FD_CLOEXEC) != 0) {
    return std::unexpected(IoError::last_os_error());
  }
  return pipe;
}

// The write end is made nonblocking in either case, the read end only for Both. The flag lies on
// the open file description, so a process that shares an end sees it as well.
IoResult<Pipe> make_nonblocking_pipe(NonblockingEnds ends) {
  IoResult<Pipe> made = make_pipe();
  if (!made)
    return made;
  Pipe& pipe = *made;
  if (IoResult<void> write_end = make_nonblocking(pipe.write_end); !write_end)
    return std::unexpected(write_end.error());
  if (ends == NonblockingEnds::Both) {
    if (IoResult<void> read_end = make_nonblocking(pipe.read_end); !read_end)
      return std::unexpected(read_end.error());
  }
  return made;
}

// Returns the raw wait status, to be taken apart with WIFEXITED and its kin, not the exit code.
// The child is reaped, so its pid must not be waited for again.
IoResult<int> wait_for(pid_t child) {
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR)
      return std::unexpected(IoError::last_os_error());
  }
  return status;
}

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  // A variable set to nothing counts as unset, so an empty HOME sends home_directory to the user
  // database.
  if (value == nullptr || *value == '\0')
    return std::nullopt;
  return std::string(value);
}

std::optional<std::string> home_directory() {
  if (auto home = environment("HOME"))
    return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf answers -1 when it has no fixed size to suggest; 16384 bytes are used then.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') {
    return std::nullopt;
  }
  // pw_dir points into buffer, so it is copied before buffer goes.
  return std::string(found->pw_dir);
}

// A closed standard stream would let the next opened file take its number and receive output meant
// for it. Going upwards matters: the lower numbers are in use by the time each one is checked.
void ensure_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      // open() takes the lowest free descriptor, which is this one.
      (void)::open("/dev/null", O_RDWR);
    }
  }
}

// Writing to a pipe without a reader then fails with EPIPE, which write and write_all return,
// instead of ending the process.
void ignore_sigpipe() {
  ::signal(SIGPIPE, SIG_IGN);
}

void sleep_for(std::chrono::milliseconds duration) {
  std::this_thread::sleep_for(duration);
}

// Runs exit handlers and static destructors but not those of objects on the stack, so callers'
// local FileDescriptors are left for the system to close.
void exit_process(int status) {
  std::fflush(stdout);
  std::exit(status);
}

}  // namespace shared::sys
