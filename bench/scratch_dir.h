#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>

/// A folder of a benchmark run's own for its files, under the folder given as the first
/// argument, else in memory when there is a tmpfs (so that the disk does not set the pace),
/// else in the temporary folder. It is the working directory while it lives, as the update
/// procedure takes its locks there, and is removed with all it holds.
class ScratchDir {
 public:
  ScratchDir(int argc, char** argv, const std::string& name)
      : base_(argc > 1 ? argv[1]
              : std::filesystem::is_directory("/dev/shm")
                  ? "/dev/shm"
                  : std::filesystem::temp_directory_path().string()),
        path_(base_ + "/" + name + "-" + std::to_string(::getpid())) {
    std::filesystem::create_directories(path_);
    std::filesystem::current_path(path_);
  }
  ~ScratchDir() {
    std::filesystem::current_path(base_);
    std::filesystem::remove_all(path_);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  /// The folder it is in.
  const std::string& base() const { return base_; }
  const std::string& path() const { return path_; }

 private:
  std::string base_;
  std::string path_;
};
