#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/system_log_linux.h"
#include "support/syslog_socket.h"
#include "support/temp_dir.h"

namespace {

using shared::log::Level;
using test_support::parse_syslog_record;
using test_support::SyslogSocket;
using test_support::TempDir;

// The texts of the records that have come, "" for one not in the syslog form.
std::vector<std::string> texts(SyslogSocket& socket) {
  std::vector<std::string> texts;
  for (const std::string& datagram : socket.take_records()) {
    const auto record = parse_syslog_record(datagram);
    texts.push_back(record ? record->text : "");
  }
  return texts;
}

TEST(SyslogSink, SendsEachRecordAsOneSyslogLine) {
  struct Row {
    const char* name;
    Level level;
    std::string target, text;
    int priority;  // facility user (8) and the severity
    std::string line;
  };
  const Row rows[] = {
      {"error", Level::Error, "shared", "Error downloading remote file", 8 + 3,
       "shared: Error downloading remote file"},
      {"warning", Level::Warn, "shared", "w", 8 + 4, "shared: w"},
      {"information", Level::Info, "shared", "i", 8 + 6, "shared: i"},
      {"debug", Level::Debug, "panic", "d", 8 + 7, "panic: d"},
      {"trace", Level::Trace, "panic", "t", 8 + 7, "panic: t"},
      {"line feeds, control bytes and backslashes", Level::Error, "shared", "a\nb\r\tc\x1b\x7f\\n",
       8 + 3, "shared: a\\nb\\x0D\\x09c\\x1B\\x7F\\\\n"},
      {"UTF-8 kept", Level::Error, "shared", "Ошибка `“x”`", 8 + 3, "shared: Ошибка `“x”`"},
  };
  const TempDir dir;
  SyslogSocket socket(dir / "log");
  const shared::log::Sink sink = platform::syslog_sink(socket.path(), "client_bootstrap");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sink(row.level, row.target, row.text);
    const std::vector<std::string> records = socket.take_records();
    ASSERT_EQ(records.size(), 1u);
    const auto record = parse_syslog_record(records[0]);
    ASSERT_TRUE(record) << records[0];
    EXPECT_EQ(record->priority, row.priority);
    EXPECT_EQ(record->ident, "client_bootstrap");
    EXPECT_EQ(record->pid, ::getpid());
    EXPECT_EQ(record->text, row.line);
  }
}

// The log daemon may be missing, or restart and bind its socket anew: records sent meanwhile
// are lost, and the next after its return arrives.
TEST(SyslogSink, ReconnectsToADaemonThatCameBack) {
  const TempDir dir;
  const shared::log::Sink sink = platform::syslog_sink(dir / "log", "client_bootstrap");
  sink(Level::Error, "shared", "before any daemon");
  {
    SyslogSocket first(dir / "log");
    sink(Level::Error, "shared", "one");
    EXPECT_EQ(texts(first), std::vector<std::string>{"shared: one"});
  }
  sink(Level::Error, "shared", "while it is gone");
  SyslogSocket second(dir / "log");
  sink(Level::Error, "shared", "two");
  EXPECT_EQ(texts(second), std::vector<std::string>{"shared: two"});
}

// A daemon that reads nothing fills its queue; the records after that are dropped, and the
// program goes on.
TEST(SyslogSink, DropsRecordsWhenTheDaemonsQueueIsFull) {
  const TempDir dir;
  SyslogSocket socket(dir / "log");
  const shared::log::Sink sink = platform::syslog_sink(socket.path(), "client_bootstrap");
  const std::string text(4096, 'x');
  constexpr int sent = 4000;  // 16 MB, far beyond a socket's queue
  for (int i = 0; i < sent; ++i)
    sink(Level::Error, "shared", text);
  const std::size_t queued = texts(socket).size();
  EXPECT_GT(queued, 0u);
  EXPECT_LT(queued, static_cast<std::size_t>(sent));
  sink(Level::Error, "shared", "after");
  EXPECT_EQ(texts(socket), std::vector<std::string>{"shared: after"});
}

}  // namespace
