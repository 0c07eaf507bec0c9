#include "base/io_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace {

using shared::ErrorKind;
using shared::IoError;

// The kind follows the symbolic constant; code and message are this platform's own.
TEST(IoError, OperatingSystemErrorsByErrorNumber) {
  struct Row {
    int code;
    ErrorKind kind;
    std::string description;
  };
  const Row rows[] = {
      {ENOENT, ErrorKind::NotFound,
       R"(Os { code: 2, kind: NotFound, message: "No such file or directory" })"},
      {EPERM, ErrorKind::PermissionDenied,
       R"(Os { code: 1, kind: PermissionDenied, message: "Operation not permitted" })"},
      {EACCES, ErrorKind::PermissionDenied,
       R"(Os { code: 13, kind: PermissionDenied, message: "Permission denied" })"},
      {ECONNREFUSED, ErrorKind::ConnectionRefused,
       R"(Os { code: 111, kind: ConnectionRefused, message: "Connection refused" })"},
      {ECONNRESET, ErrorKind::ConnectionReset,
       R"(Os { code: 104, kind: ConnectionReset, message: "Connection reset by peer" })"},
      {ECONNABORTED, ErrorKind::ConnectionAborted,
       R"(Os { code: 103, kind: ConnectionAborted, message: "Software caused connection abort" })"},
      {ENOTCONN, ErrorKind::NotConnected,
       R"(Os { code: 107, kind: NotConnected, message: "Transport endpoint is not connected" })"},
      {EADDRINUSE, ErrorKind::AddrInUse,
       R"(Os { code: 98, kind: AddrInUse, message: "Address already in use" })"},
      {EADDRNOTAVAIL, ErrorKind::AddrNotAvailable,
       R"(Os { code: 99, kind: AddrNotAvailable, message: "Cannot assign requested address" })"},
      {EPIPE, ErrorKind::BrokenPipe,
       R"(Os { code: 32, kind: BrokenPipe, message: "Broken pipe" })"},
      {EEXIST, ErrorKind::AlreadyExists,
       R"(Os { code: 17, kind: AlreadyExists, message: "File exists" })"},
      {EAGAIN, ErrorKind::WouldBlock,
       R"(Os { code: 11, kind: WouldBlock, message: "Resource temporarily unavailable" })"},
      {EWOULDBLOCK, ErrorKind::WouldBlock,
       R"(Os { code: 11, kind: WouldBlock, message: "Resource temporarily unavailable" })"},
      {EINVAL, ErrorKind::InvalidInput,
       R"(Os { code: 22, kind: InvalidInput, message: "Invalid argument" })"},
      {ETIMEDOUT, ErrorKind::TimedOut,
       R"(Os { code: 110, kind: TimedOut, message: "Connection timed out" })"},
      {EINTR, ErrorKind::Interrupted,
       R"(Os { code: 4, kind: Interrupted, message: "Interrupted system call" })"},
      // Not in the table: Other, with the system's own message.
      {ENOTDIR, ErrorKind::Other, R"(Os { code: 20, kind: Other, message: "Not a directory" })"},
      {EISDIR, ErrorKind::Other, R"(Os { code: 21, kind: Other, message: "Is a directory" })"},
      {ENOSPC, ErrorKind::Other,
       R"(Os { code: 28, kind: Other, message: "No space left on device" })"},
      {ENOEXEC, ErrorKind::Other, R"(Os { code: 8, kind: Other, message: "Exec format error" })"},
      {4242, ErrorKind::Other, R"(Os { code: 4242, kind: Other, message: "Unknown error 4242" })"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.description);
    const IoError error = IoError::from_errno(row.code);
    EXPECT_EQ(error.kind(), row.kind);
    EXPECT_EQ(error.os_code(), row.code);
    EXPECT_EQ(error.describe(), row.description);
    EXPECT_EQ(describe(error), row.description);
  }
}

TEST(IoError, LastOsErrorTakesErrno) {
  errno = EACCES;
  EXPECT_EQ(IoError::last_os_error().describe(),
            R"(Os { code: 13, kind: PermissionDenied, message: "Permission denied" })");
}

TEST(IoError, KindAndCustomForms) {
  struct Row {
    IoError error;
    std::string description;
  };
  const Row rows[] = {
      {IoError::from_kind(ErrorKind::UnexpectedEof), "Kind(UnexpectedEof)"},
      {IoError::from_kind(ErrorKind::InvalidData), "Kind(InvalidData)"},
      {IoError::custom(ErrorKind::WriteZero, "failed to write whole buffer"),
       R"(Custom { kind: WriteZero, error: "failed to write whole buffer" })"},
      // The payload is a text, so it appears in its quoted form.
      {IoError::custom(ErrorKind::InvalidInput, "say \"no\"\nand\\stop"),
       R"(Custom { kind: InvalidInput, error: "say \"no\"\nand\\stop" })"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.description);
    EXPECT_EQ(row.error.describe(), row.description);
    EXPECT_EQ(row.error.os_code(), std::nullopt);
  }
}

}  // namespace
