#pragma once

#include <string_view>

namespace update_server {

/// What a file of the release folder is to those who fetch it.
struct FileRole {
  enum class Kind { Release, Patch, Signature };
  Kind kind = Kind::Release;
  /// Its name fixes its bytes: its own SHA-1 is part of its path, or it is the patch from one
  /// content to another. Such a file never changes under its name; it can only go away.
  bool content_named = false;
};

/// The file at a relative path of the folder ("linux/<sha1>/launcher"), whose SHA-1 is sha1.
FileRole file_role(std::string_view relative_path, std::string_view sha1);

}  // namespace update_server
