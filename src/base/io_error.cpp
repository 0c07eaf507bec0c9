/*
 * Turns system error numbers into portable kinds and renders errors as text, in a structured form
 * by describe and in plain words by reason. Both take the most specific detail held: the system's
 * number first, then a custom text, then the bare kind. The names from kind_name end up in both
 * forms, so changing one changes what is printed.
 */
#include "base/io_error.h"

#include <cerrno>
#include <cstring>

#include "base/quoted.h"

namespace shared {

std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::NotFound:
      return "NotFound";
    case ErrorKind::PermissionDenied:
      return "PermissionDenied";
    case ErrorKind::ConnectionRefused:
      return "ConnectionRefused";
    case ErrorKind::ConnectionReset:
      return "ConnectionReset";
    case ErrorKind::ConnectionAborted:
      return "ConnectionAborted";
    case ErrorKind::NotConnected:
      return "NotConnected";
    case ErrorKind::AddrInUse:
      return "AddrInUse";
    case ErrorKind::AddrNotAvailable:
      return "AddrNotAvailable";
    case ErrorKind::BrokenPipe:
      return "BrokenPipe";
    case ErrorKind::AlreadyExists:
      return "AlreadyExists";
    case ErrorKind::WouldBlock:
      return "WouldBlock";
    case ErrorKind::InvalidInput:
      return "InvalidInput";
    case ErrorKind::InvalidData:
      return "InvalidData";
    case ErrorKind::TimedOut:
      return "TimedOut";
    case ErrorKind::WriteZero:
      return "WriteZero";
    case ErrorKind::Interrupted:
      return "Interrupted";
    case ErrorKind::Other:
      return "Other";
    case ErrorKind::UnexpectedEof:
      return "UnexpectedEof";
  }
  // Reached only by a value that is none of the enumerators; without a default label the compiler
  // can warn when a new kind has no name.
  return "Other";
}

// By symbolic constant, since platforms number their errors differently.
ErrorKind kind_from_errno(int code) {
  switch (code) {
    case ENOENT:
      return ErrorKind::NotFound;
    case EPERM:
    case EACCES:
      return ErrorKind::PermissionDenied;
    case ECONNREFUSED:
      return ErrorKind::ConnectionRefused;
    case ECONNRESET:
      return ErrorKind::ConnectionReset;
    case ECONNABORTED:
      return ErrorKind::ConnectionAborted;
    case ENOTCONN:
      return ErrorKind::NotConnected;
    case EADDRINUSE:
      return ErrorKind::AddrInUse;
    case EADDRNOTAVAIL:
      return ErrorKind::AddrNotAvailable;
    case EPIPE:
      return ErrorKind::BrokenPipe;
    case EEXIST:
      return ErrorKind::AlreadyExists;
    case EAGAIN:
      return ErrorKind::WouldBlock;
#if EWOULDBLOCK != EAGAIN
    // Compiled only where the two numbers differ, as a repeated case value is an error.
    case EWOULDBLOCK:
      return ErrorKind::WouldBlock;
#endif
    case EINVAL:
      return ErrorKind::InvalidInput;
    case ETIMEDOUT:
      return ErrorKind::TimedOut;
    case EINTR:
      return ErrorKind::Interrupted;
    default:
      return ErrorKind::Other;
  }
}

// The number is kept beside the kind, so a code that maps to Other still prints its own number and
// message.
IoError IoError::from_errno(int code) {
  return IoError(kind_from_errno(code), code, std::nullopt);
}

// Call it straight after the failed call, before another one can overwrite errno.
IoError IoError::last_os_error() {
  return from_errno(errno);
}

IoError IoError::from_kind(ErrorKind kind) {
  return IoError(kind, std::nullopt, std::nullopt);
}

IoError IoError::custom(ErrorKind kind, std::string text) {
  return IoError(kind, std::nullopt, std::move(text));
}

std::string IoError::describe() const {
  if (os_code_) {
    return "Os { code: " + std::to_string(*os_code_) + ", kind: " + std::string(kind_name(kind_)) +
           ", message: " + quoted(std::strerror(*os_code_)) + " }";
  }
  if (text_) {
    return "Custom { kind: " + std::string(kind_name(kind_)) + ", error: " + quoted(*text_) + " }";
  }
  return "Kind(" + std::string(kind_name(kind_)) + ")";
}

std::string IoError::reason() const {
  if (os_code_)
    return std::strerror(*os_code_);
  if (text_)
    return *text_;
  // "InvalidInput" as "invalid input".
  std::string words;
  for (const char c : kind_name(kind_)) {
    // Each capital but the first starts a new word, so "AddrInUse" gives "addr in use".
    if (c >= 'A' && c <= 'Z') {
      if (!words.empty())
        words += ' ';
      words += static_cast<char>(c - 'A' + 'a');
    } else {
      words += c;
    }
  }
  return words;
}

}  // namespace shared
