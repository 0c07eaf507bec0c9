/*
 * Drives a BodyQueue from one thread, playing both the side that adds pieces and the reader that
 * takes them. The first constructor argument is the number of held bytes from which add refuses,
 * the second the batch worth waking a waiting reader for. Tests that are not about one of these
 * give it a value too large to matter.
 */
#include "shared/http/body_queue.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace {

using shared::http::BodyQueue;

// Takes up to size bytes as text.
std::string take_text(BodyQueue& queue, std::size_t size, bool* wake_worker = nullptr) {
  std::vector<std::byte> buffer(size);
  const BodyQueue::Taken taken = queue.take(buffer);
  if (wake_worker != nullptr)
    *wake_worker = taken.wake_worker;
  return std::string(reinterpret_cast<const char*>(buffer.data()), taken.count);
}

TEST(BodyQueue, HandsOverTheBodyInOrderWhateverTheReadersSizes) {
  struct Row {
    std::vector<std::string> pieces;
    std::vector<std::size_t> reads;
    std::vector<std::string> expected;
  };
  // A read may cross from one piece into the next ("cd" comes from "abc" and "def"), and a read of
  // 0 bytes takes nothing, even with "x" there.
  const Row rows[] = {
      {{"abc"}, {3, 1}, {"abc", ""}},         {{"abc", "def"}, {2, 2, 2}, {"ab", "cd", "ef"}},
      {{"a", "bc", "def"}, {10}, {"abcdef"}}, {{"abcdef"}, {1, 4, 4}, {"a", "bcde", "f"}},
      {{"", "x"}, {0, 1}, {"", "x"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.pieces));
    BodyQueue queue(1 << 20, 64);
    for (const std::string& piece : row.pieces)
      ASSERT_TRUE(queue.add(piece));
    for (std::size_t i = 0; i < row.reads.size(); ++i)
      EXPECT_EQ(take_text(queue, row.reads[i]), row.expected[i]) << "read " << i;
    EXPECT_TRUE(queue.empty());
  }
}

TEST(BodyQueue, FullQueuePausesUntilTheReaderHasTakenItDownToHalf) {
  BodyQueue queue(8, 64);
  // Below the limit every piece is kept, also the one that takes it past.
  ASSERT_TRUE(queue.add("12345"));
  ASSERT_TRUE(queue.add("6789"));
  // 9 bytes are held, past the limit of 8. The refused piece is not kept, so whoever adds must
  // offer it again.
  EXPECT_FALSE(queue.add("x"));
  EXPECT_FALSE(queue.add("x"));
  // The refusal alone resumes nothing: the reader has to make room first.
  EXPECT_FALSE(queue.take_resume());

  bool wake_worker = true;
  EXPECT_EQ(take_text(queue, 4, &wake_worker), "1234");  // 5 held: more than half
  EXPECT_FALSE(wake_worker);
  EXPECT_FALSE(queue.take_resume());
  EXPECT_EQ(take_text(queue, 1, &wake_worker), "5");  // 4 held: half
  EXPECT_TRUE(wake_worker);
  EXPECT_TRUE(queue.take_resume());
  EXPECT_FALSE(queue.take_resume());  // once for each pause

  // The refused piece comes again and is kept; a later read wakes no one unpaused.
  ASSERT_TRUE(queue.add("x"));
  EXPECT_EQ(take_text(queue, 16, &wake_worker), "6789x");
  EXPECT_FALSE(wake_worker);
  EXPECT_FALSE(queue.take_resume());
}

TEST(BodyQueue, WaitingReaderIsWokenForABatchOrForWhateverIsThere) {
  BodyQueue queue(1 << 20, 4);
  ASSERT_TRUE(queue.add("ab"));
  // 2 bytes of a batch of 4.
  EXPECT_FALSE(queue.batch_for_reader());
  EXPECT_FALSE(queue.anything_for_reader());  // no one waits

  queue.set_reader_waiting(true);
  EXPECT_FALSE(queue.batch_for_reader());
  // This asks for no full batch: the 2 bytes held are enough once the reader waits.
  EXPECT_TRUE(queue.anything_for_reader());
  ASSERT_TRUE(queue.add("cd"));
  EXPECT_TRUE(queue.batch_for_reader());

  queue.set_reader_waiting(false);
  EXPECT_FALSE(queue.batch_for_reader());
  EXPECT_FALSE(queue.anything_for_reader());

  queue.set_reader_waiting(true);
  EXPECT_EQ(take_text(queue, 4), "abcd");
  EXPECT_FALSE(queue.anything_for_reader());
}

TEST(BodyQueue, EndIsSeenOnlyOnceTheBodyIsTaken) {
  BodyQueue queue(1 << 20, 64);
  EXPECT_TRUE(queue.empty());
  EXPECT_FALSE(queue.ended());
  ASSERT_TRUE(queue.add("last"));
  queue.end();
  // The end is reported at once, with "last" still held, so a reader may stop only when the queue
  // is both ended and empty.
  EXPECT_TRUE(queue.ended());
  EXPECT_FALSE(queue.empty());
  EXPECT_EQ(take_text(queue, 16), "last");
  EXPECT_TRUE(queue.empty());
}

}  // namespace
