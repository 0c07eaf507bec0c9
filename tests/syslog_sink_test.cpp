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
      // Each would start a new line or turn the rest of the line around in a log viewer.
      {"C1 controls", Level::Error, "shared", "a\u0080b\u0085c\u009Fd\u00A0", 8 + 3,
       "shared: a\\xC2\\x80b\\xC2\\x85c\\xC2\\x9Fd\u00A0"},
      {"line and paragraph separators", Level::Error, "shared", "a\u2028b\u2029c\u2027", 8 + 3,
       "shared: a\\xE2\\x80\\xA8b\\xE2\\x80\\xA9c\u2027"},
      {"bidirectional marks, overrides and isolates", Level::Error, "shared",
       "\u200E\u200F\u202A\u202E\u2066\u2069\u200D\u202F\u2065\u206A", 8 + 3,
       "shared: \\xE2\\x80\\x8E\\xE2\\x80\\x8F\\xE2\\x80\\xAA\\xE2\\x80\\xAE"
       "\\xE2\\x81\\xA6\\xE2\\x81\\xA9\u200D\u202F\u2065\u206A"},
      {"a control in the target", Level::Error, "sha\u202Ered", "t", 8 + 3,
       "sha\\xE2\\x80\\xAEred: t"},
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

// A record far larger than a daemon takes (a hostile answer's URL, say) arrives cut to a fixed
// size with a marker that says so, the cut falling between characters and escapes.
TEST(SyslogSink, CutsALongRecordToAFixedSize) {
  const TempDir dir;
  SyslogSocket socket(dir / "log");
  const shared::log::Sink sink = platform::syslog_sink(socket.path(), "client_bootstrap");
  struct Row {
    const char* name;
    std::string text;
    std::string kept;  // how the record's text begins
    char last;         // the last byte of the part kept
  };
  const Row rows[] = {
      {"plain", "url " + std::string(240'000, 'u'), "shared: url uuu", 'u'},
      {"escapes", std::string(240'000, '\x1b'), "shared: \\x1B\\x1B", 'B'},
      {"two-byte characters", std::string(120'000, 'a') + "Ш" + std::string(120'000, 'b'),
       "shared: aaa", 'a'},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sink(Level::Error, "shared", row.text);
    const std::vector<std::string> got = texts(socket);
    ASSERT_EQ(got.size(), 1u);
    const std::string marker = "... (cut, " + std::to_string(row.text.size()) + " bytes in all)";
    ASSERT_TRUE(got[0].ends_with(marker)) << got[0].substr(got[0].size() - 100);
    EXPECT_TRUE(got[0].starts_with(row.kept));
    const std::string kept = got[0].substr(0, got[0].size() - marker.size());
    EXPECT_EQ(kept.back(), row.last);
    EXPECT_LE(got[0].size(), std::size_t{8 + 7424});
    EXPECT_GT(got[0].size(), std::size_t{7000});
  }
  // One with multi-byte characters throughout is cut between two of them.
  std::string cyrillic;
  for (int i = 0; i < 5000; ++i)
    cyrillic += "Ш";
  sink(Level::Error, "shared", cyrillic);
  const std::vector<std::string> got = texts(socket);
  ASSERT_EQ(got.size(), 1u);
  const std::string marker = "... (cut, 10000 bytes in all)";
  ASSERT_TRUE(got[0].ends_with(marker));
  const std::string kept = got[0].substr(8, got[0].size() - 8 - marker.size());
  EXPECT_EQ(kept.size() % 2, 0u);
  EXPECT_EQ(kept.substr(kept.size() - 2), "Ш");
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
