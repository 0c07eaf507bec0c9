#include "base/system.h"

#include <fcntl.h>

#include <array>
#include <cstddef>

#include <gtest/gtest.h>

namespace {

using shared::ErrorKind;
using shared::sys::NonblockingEnds;

bool has_status_flag(const shared::sys::FileDescriptor& fd, int flag) {
  return (::fcntl(fd.get(), F_GETFL) & flag) != 0;
}

bool closes_on_exec(const shared::sys::FileDescriptor& fd) {
  return (::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC) != 0;
}

TEST(NonblockingPipe, TheEndsAskedForNeverWaitAndBothCloseOnExec) {
  struct Row {
    NonblockingEnds ends;
    bool read_end_waits;
  };
  for (const Row row : {Row{NonblockingEnds::Write, true}, Row{NonblockingEnds::Both, false}}) {
    SCOPED_TRACE(row.read_end_waits ? "write end" : "both ends");
    auto pipe = shared::sys::make_nonblocking_pipe(row.ends);
    ASSERT_TRUE(pipe.has_value()) << pipe.error().describe();
    EXPECT_TRUE(closes_on_exec(pipe->read_end));
    EXPECT_TRUE(closes_on_exec(pipe->write_end));
    EXPECT_EQ(has_status_flag(pipe->read_end, O_NONBLOCK), !row.read_end_waits);

    std::array<std::byte, 4096> buffer{};
    if (!row.read_end_waits) {
      auto empty = shared::sys::read(pipe->read_end, buffer);
      ASSERT_FALSE(empty.has_value());
      EXPECT_EQ(empty.error().kind(), ErrorKind::WouldBlock);
    }
    // Filled up, the pipe refuses the next write instead of holding the writer up.
    for (;;) {
      auto written = shared::sys::write(pipe->write_end, buffer);
      if (!written) {
        EXPECT_EQ(written.error().kind(), ErrorKind::WouldBlock);
        break;
      }
    }
    auto read = shared::sys::read(pipe->read_end, buffer);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, buffer.size());
  }
}

}  // namespace
