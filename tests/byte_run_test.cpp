#include "base/byte_run.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using shared::NonAscii;

std::size_t one_byte_at_a_time(std::string_view text, std::string_view stops, NonAscii non_ascii) {
  std::size_t at = 0;
  for (; at < text.size(); ++at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x20 || (non_ascii == NonAscii::Ends && byte >= 0x7F) ||
        stops.find(text[at]) != std::string_view::npos)
      break;
  }
  return at;
}

struct Mode {
  std::string_view stops;
  NonAscii non_ascii;
  std::size_t (*run)(std::string_view);
  std::size_t (*copy)(std::string_view, char*);
};
const Mode modes[] = {
    {"\"'\\", NonAscii::Ends, shared::run_before_stop<NonAscii::Ends, '"', '\'', '\\'>,
     shared::copy_run<NonAscii::Ends, '"', '\'', '\\'>},
    {"\"\\", NonAscii::Continues, shared::run_before_stop<NonAscii::Continues, '"', '\\'>,
     shared::copy_run<NonAscii::Continues, '"', '\\'>},
    {"", NonAscii::Ends, shared::run_before_stop<NonAscii::Ends>, shared::copy_run<NonAscii::Ends>},
    {"", NonAscii::Continues, shared::run_before_stop<NonAscii::Continues>,
     shared::copy_run<NonAscii::Continues>},
};

// The scan reads words of eight bytes (and the copy writes them): each byte value, alone and beside
// each other value, at the places where a word starts, ends or is cut short must end the run where
// a byte-by-byte scan ends it. A borrow or carry between the bytes of a word is where such a scan
// goes wrong.
TEST(ByteRun, EndsWhereAByteByByteScanEnds) {
  for (const Mode& mode : modes) {
    for (const std::size_t length : {2u, 7u, 8u, 9u, 15u, 16u, 17u, 23u}) {
      for (std::size_t place = 0; place + 1 < length; ++place) {
        if (place > 2 && place % 8 != 0 && place % 8 != 7 && place + 2 != length)
          continue;
        std::string text(length, 'a');
        std::string copied(length + 8, '-');
        for (int first = 0; first < 256; ++first) {
          text[place] = static_cast<char>(first);
          for (int second = 0; second < 256; ++second) {
            text[place + 1] = static_cast<char>(second);
            const std::size_t expected = one_byte_at_a_time(text, mode.stops, mode.non_ascii);
            const std::size_t copied_run = mode.copy(text, copied.data());
            if (mode.run(text) != expected || copied_run != expected ||
                copied.compare(0, expected, text, 0, expected) != 0)
              FAIL() << "stops \"" << mode.stops << "\", length " << length << ", bytes " << first
                     << " and " << second << " at " << place;
          }
        }
      }
    }
  }
}

TEST(ByteRun, RunsOfTheTexts) {
  struct Row {
    std::string_view text;
    Mode mode;
    std::size_t run;
  };
  const Row rows[] = {
      {"", modes[0], 0},
      {"http://127.0.0.1:8080/releases/macos/launcher", modes[0], 45},
      {R"({"url":"x"})", modes[0], 1},
      {R"(plain words then a "quote)", modes[1], 19},
      {"Привет", modes[0], 0},
      {"Привет", modes[1], 12},
      {"tab\tafter", modes[1], 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(row.mode.run(row.text), row.run);
  }
}

}  // namespace
