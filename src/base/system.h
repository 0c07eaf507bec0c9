#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/io_error.h"

/// Wrappers over the POSIX calls the program makes, each keeping the call's errno.
namespace shared::sys {

/// Owns an open file descriptor and closes it when it goes out of scope.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  /// Closes now, reporting the error close gives.
  IoResult<void> close();

 private:
  int fd_ = -1;
};

[[nodiscard]] IoResult<FileDescriptor> open_read(const std::string& path);
/// Opens for writing, created if missing (mode reduced by the umask) and truncated.
[[nodiscard]] IoResult<FileDescriptor> open_write(const std::string& path, mode_t mode = 0666);
/// Like open_read and open_write, but a symbolic link at the path fails the call instead of
/// being followed.
[[nodiscard]] IoResult<FileDescriptor> open_read_no_follow(const std::string& path);
[[nodiscard]] IoResult<FileDescriptor> open_write_no_follow(const std::string& path,
                                                            mode_t mode = 0666);
/// Creates a new file for reading and writing with the mode (reduced by the umask); fails
/// when anything, a symbolic link included, is already at the path.
[[nodiscard]] IoResult<FileDescriptor> create_new(const std::string& path, mode_t mode);
/// Moves the file's position back to its start.
[[nodiscard]] IoResult<void> rewind(const FileDescriptor& fd);
/// Fills buffer with the bytes from the offset on, repeating interrupted and partial reads:
/// fewer bytes only where the file ends.
[[nodiscard]] IoResult<std::size_t> read_all_at(const FileDescriptor& fd,
                                                std::span<std::byte> buffer, std::uint64_t offset);
/// One read request; an interrupted read is returned as an error, not retried.
[[nodiscard]] IoResult<std::size_t> read(const FileDescriptor& fd, std::span<std::byte> buffer);
/// One write request; an interrupted write is returned as an error, not retried.
[[nodiscard]] IoResult<std::size_t> write(const FileDescriptor& fd,
                                          std::span<const std::byte> data);
/// Writes all of data, repeating interrupted and partial writes.
[[nodiscard]] IoResult<void> write_all(const FileDescriptor& fd, std::span<const std::byte> data);
[[nodiscard]] IoResult<std::uint64_t> file_size(const FileDescriptor& fd);
[[nodiscard]] IoResult<void> sync(const FileDescriptor& fd);
/// Takes the file's exclusive advisory lock (flock) without waiting: WouldBlock when another
/// open file holds it.
[[nodiscard]] IoResult<void> try_lock_exclusive(const FileDescriptor& fd);

/// Whether anything exists at the path, following symbolic links.
bool exists(const std::string& path);
/// Whether the path names a regular file, following symbolic links.
bool is_regular_file(const std::string& path);
/// Whether the entry at path, not followed if it is a symbolic link, is the file at file.
bool is_same_file(const std::string& path, const std::string& file);

[[nodiscard]] IoResult<void> remove_file(const std::string& path);
/// Succeeds when a directory entry is at the path (a symbolic link is not followed).
[[nodiscard]] IoResult<void> entry_present(const std::string& path);
/// Removes the directory entry when there is one; nothing there is no error.
[[nodiscard]] IoResult<void> remove_if_present(const std::string& path);
/// Creates one directory with the mode reduced by the umask.
[[nodiscard]] IoResult<void> make_directory(const std::string& path, mode_t mode = 0777);
/// The permission bits (07777) of what is at the path, following symbolic links.
[[nodiscard]] IoResult<mode_t> permissions(const std::string& path);
/// Creates the directory and its missing ancestors; existing directories are fine.
[[nodiscard]] IoResult<void> make_directories(const std::string& path);
[[nodiscard]] IoResult<void> change_directory(const std::string& path);
[[nodiscard]] IoResult<std::string> current_directory();
/// Sets permission bits, repeating a call that a signal interrupted.
[[nodiscard]] IoResult<void> set_permissions(const std::string& path, mode_t mode);
/// The same through an open descriptor, so that the file changed is the one opened.
[[nodiscard]] IoResult<void> set_permissions(const FileDescriptor& fd, mode_t mode);
[[nodiscard]] IoResult<void> rename(const std::string& from, const std::string& to);

/// Starts a child with inherited standard streams, environment and working directory, an
/// empty signal mask and SIGPIPE at its default action. args excludes argv[0], which is program.
[[nodiscard]] IoResult<pid_t> spawn(const std::string& program,
                                    const std::vector<std::string>& args);
/// Like spawn, but looks the program up on PATH.
[[nodiscard]] IoResult<pid_t> spawn_from_path(const std::string& program,
                                              const std::vector<std::string>& args);
/// Like spawn_from_path, but the child's standard input is input.
[[nodiscard]] IoResult<pid_t> spawn_from_path_reading(const std::string& program,
                                                      const std::vector<std::string>& args,
                                                      const FileDescriptor& input);

/// Like spawn_from_path, but the child's environment has each "NAME=value" of settings in place
/// of any variable of that name.
[[nodiscard]] IoResult<pid_t> spawn_from_path_setting(const std::string& program,
                                                      const std::vector<std::string>& args,
                                                      const std::vector<std::string>& settings);

/// The two ends of a pipe, both closed in started children.
struct Pipe {
  FileDescriptor read_end;
  FileDescriptor write_end;
};
/// A pipe whose reads and writes wait.
[[nodiscard]] IoResult<Pipe> make_pipe();
/// Which ends of a pipe never wait: a write to a full pipe, or a read of an empty one, fails with
/// WouldBlock instead.
enum class NonblockingEnds { Write, Both };
[[nodiscard]] IoResult<Pipe> make_nonblocking_pipe(NonblockingEnds ends);

/// Waits for the child and returns its wait status.
[[nodiscard]] IoResult<int> wait_for(pid_t child);

/// The home directory: HOME when set and not empty, else the user database's entry.
std::optional<std::string> home_directory();
/// The value of an environment variable that is set and not empty.
std::optional<std::string> environment(const char* name);

void ignore_sigpipe();
/// Opens /dev/null on whichever of standard input, output and error is closed, so that no
/// file the program opens later takes their place and receives what is meant for them.
void ensure_standard_streams();
void sleep_for(std::chrono::milliseconds duration);
/// Flushes standard output, runs exit handlers and ends the process.
[[noreturn]] void exit_process(int status);

}  // namespace shared::sys
