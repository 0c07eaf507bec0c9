#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace shared {

/// The category of an I/O error, independent of the platform's error numbering.
enum class ErrorKind {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  Interrupted,
  Other,
  UnexpectedEof,
};

std::string_view kind_name(ErrorKind kind);
ErrorKind kind_from_errno(int code);

/// An I/O error: an operating-system error number, a bare kind, or a kind with a text.
class IoError {
 public:
  static IoError from_errno(int code);
  /// The error that the last failed system call left in errno.
  static IoError last_os_error();
  static IoError from_kind(ErrorKind kind);
  static IoError custom(ErrorKind kind, std::string text);

  ErrorKind kind() const { return kind_; }
  std::optional<int> os_code() const { return os_code_; }

  /// `Os { code: 2, kind: NotFound, message: "No such file or directory" }`,
  /// `Kind(NotFound)` or `Custom { kind: TimedOut, error: "timed out" }`.
  std::string describe() const;
  /// The same in plain words, for a person who acts on it: the system's message ("No such
  /// file or directory"), the text, or the kind ("invalid input").
  std::string reason() const;

 private:
  IoError(ErrorKind kind, std::optional<int> os_code, std::optional<std::string> text)
      : kind_(kind), os_code_(os_code), text_(std::move(text)) {}

  ErrorKind kind_;
  std::optional<int> os_code_;
  std::optional<std::string> text_;
};

inline std::string describe(const IoError& error) {
  return error.describe();
}

template <class T>
using IoResult = std::expected<T, IoError>;

}  // namespace shared
