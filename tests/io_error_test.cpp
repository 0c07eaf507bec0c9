/*
 * Checks how an IoError made from an error number, a bare kind or a kind with a text reports
 * itself. Tables pair each input with its expected output, and a loop runs the same checks over
 * the rows. An error with a number prints as Os { ... } with its code and the system's message;
 * the other two print as Kind(...) or Custom { ... } and have no code.
 */
#include "base/io_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/quoted.h"

namespace {

using shared::ErrorKind;
using shared::IoError;

// The kind follows the symbolic constant; code and message are this platform's own: the
// description is built from the row's code and strerror, and on Linux it is also the text
// that glibc gives, which the end-to-end tests' boxes show.
TEST(IoError, OperatingSystemErrorsByErrorNumber) {
  // The kind stands here twice, as the enum value and as the name that describe() prints, so a
  // wrong mapping and a wrong name fail in separate checks.
  struct Row {
    int code;
    ErrorKind kind;
    std::string kind_name;
    std::string linux_description;
  };
  // Several numbers may share a kind, as EPERM and EACCES do. EAGAIN and EWOULDBLOCK are one
  // number on Linux but may differ elsewhere, so each has a row. 4242 is no Linux error number,
  // yet its code must be kept.
  const Row rows[] = {
      {ENOENT, ErrorKind::NotFound, "NotFound",
       R"(Os { code: 2, kind: NotFound, message: "No such file or directory" })"},
      {EPERM, ErrorKind::PermissionDenied, "PermissionDenied",
       R"(Os { code: 1, kind: PermissionDenied, message: "Operation not permitted" })"},
      {EACCES, ErrorKind::PermissionDenied, "PermissionDenied",
       R"(Os { code: 13, kind: PermissionDenied, message: "Permission denied" })"},
      {ECONNREFUSED, ErrorKind::ConnectionRefused, "ConnectionRefused",
       R"(Os { code: 111, kind: ConnectionRefused, message: "Connection refused" })"},
      {ECONNRESET, ErrorKind::ConnectionReset, "ConnectionReset",
       R"(Os { code: 104, kind: ConnectionReset, message: "Connection reset by peer" })"},
      {ECONNABORTED, ErrorKind::ConnectionAborted, "ConnectionAborted",
       R"(Os { code: 103, kind: ConnectionAborted, message: "Software caused connection abort" })"},
      {ENOTCONN, ErrorKind::NotConnected, "NotConnected",
       R"(Os { code: 107, kind: NotConnected, message: "Transport endpoint is not connected" })"},
      {EADDRINUSE, ErrorKind::AddrInUse, "AddrInUse",
       R"(Os { code: 98, kind: AddrInUse, message: "Address already in use" })"},
      {EADDRNOTAVAIL, ErrorKind::AddrNotAvailable, "AddrNotAvailable",
       R"(Os { code: 99, kind: AddrNotAvailable, message: "Cannot assign requested address" })"},
      {EPIPE, ErrorKind::BrokenPipe, "BrokenPipe",
       R"(Os { code: 32, kind: BrokenPipe, message: "Broken pipe" })"},
      {EEXIST, ErrorKind::AlreadyExists, "AlreadyExists",
       R"(Os { code: 17, kind: AlreadyExists, message: "File exists" })"},
      {EAGAIN, ErrorKind::WouldBlock, "WouldBlock",
       R"(Os { code: 11, kind: WouldBlock, message: "Resource temporarily unavailable" })"},
      {EWOULDBLOCK, ErrorKind::WouldBlock, "WouldBlock",
       R"(Os { code: 11, kind: WouldBlock, message: "Resource temporarily unavailable" })"},
      {EINVAL, ErrorKind::InvalidInput, "InvalidInput",
       R"(Os { code: 22, kind: InvalidInput, message: "Invalid argument" })"},
      {ETIMEDOUT, ErrorKind::TimedOut, "TimedOut",
       R"(Os { code: 110, kind: TimedOut, message: "Connection timed out" })"},
      {EINTR, ErrorKind::Interrupted, "Interrupted",
       R"(Os { code: 4, kind: Interrupted, message: "Interrupted system call" })"},
      // Not in the table: Other, with the system's own message.
      {ENOTDIR, ErrorKind::Other, "Other",
       R"(Os { code: 20, kind: Other, message: "Not a directory" })"},
      {EISDIR, ErrorKind::Other, "Other",
       R"(Os { code: 21, kind: Other, message: "Is a directory" })"},
      {ENOSPC, ErrorKind::Other, "Other",
       R"(Os { code: 28, kind: Other, message: "No space left on device" })"},
      {ENOEXEC, ErrorKind::Other, "Other",
       R"(Os { code: 8, kind: Other, message: "Exec format error" })"},
      {4242, ErrorKind::Other, "Other",
       R"(Os { code: 4242, kind: Other, message: "Unknown error 4242" })"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.linux_description);
    const IoError error = IoError::from_errno(row.code);
    // For ENOENT on Linux this joins 2, NotFound and the message into the text of the first row.
    // quoted() supplies the quotation marks around the message, so none are written here.
    const std::string description = "Os { code: " + std::to_string(row.code) +
                                    ", kind: " + row.kind_name +
                                    ", message: " + shared::quoted(std::strerror(row.code)) + " }";
    EXPECT_EQ(error.kind(), row.kind);
    EXPECT_EQ(error.os_code(), row.code);
    EXPECT_EQ(error.describe(), description);
    // The free function, found through the namespace of its argument, must give the same text as
    // the member.
    EXPECT_EQ(describe(error), description);
#if defined(__linux__)
    // Numbers and wording vary between systems: ECONNREFUSED is 111 on Linux but not everywhere,
    // so the literal text is compared there alone.
    EXPECT_EQ(error.describe(), row.linux_description);
#endif
  }
}

TEST(IoError, LastOsErrorTakesErrno) {
  // Setting errno by hand gives a known value without a system call that has to fail. The expected
  // number and message come from the platform, while the kind is spelled out.
  errno = EACCES;
  EXPECT_EQ(IoError::last_os_error().describe(), "Os { code: " + std::to_string(EACCES) +
                                                     ", kind: PermissionDenied, message: " +
                                                     shared::quoted(std::strerror(EACCES)) + " }");
}

TEST(IoError, KindAndCustomForms) {
  // reason is the plain text without the form around it: a bare kind gives its name in lower-case
  // words, so UnexpectedEof becomes "unexpected eof", and a custom error gives its payload.
  struct Row {
    IoError error;
    std::string description;
    std::string reason;
  };
  const Row rows[] = {
      {IoError::from_kind(ErrorKind::UnexpectedEof), "Kind(UnexpectedEof)", "unexpected eof"},
      {IoError::from_kind(ErrorKind::InvalidData), "Kind(InvalidData)", "invalid data"},
      {IoError::custom(ErrorKind::WriteZero, "failed to write whole buffer"),
       R"(Custom { kind: WriteZero, error: "failed to write whole buffer" })",
       "failed to write whole buffer"},
      // The payload is a text, so it appears in its quoted form.
      {IoError::custom(ErrorKind::InvalidInput, "say \"no\"\nand\\stop"),
       R"(Custom { kind: InvalidInput, error: "say \"no\"\nand\\stop" })", "say \"no\"\nand\\stop"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.description);
    EXPECT_EQ(row.error.describe(), row.description);
    // Unlike describe(), reason() does not escape the payload: the last row expects bare quotes, a
    // real line feed and a single backslash.
    EXPECT_EQ(row.error.reason(), row.reason);
    EXPECT_EQ(row.error.os_code(), std::nullopt);
  }
}

}  // namespace
