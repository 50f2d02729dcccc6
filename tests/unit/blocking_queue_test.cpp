#include "tollvane/blocking_queue.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tollvane {
namespace {

using Queue = BlockingQueue<int, std::string>;

// What the pops after an end hand out, by the reason the queue was ended with: the queued
// items first, then the reason exactly once, then a plain end for ever. A second end
// neither adds a reason nor replaces the first.
TEST(BlockingQueue, HandsOutTheEndReasonOnceAfterTheQueuedItems) {
  struct Case {
    std::optional<std::string> first_end;
    std::optional<std::string> second_end;
    std::optional<std::string> reason_seen;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::nullopt},
      {"request failed", std::nullopt, "request failed"},
      {"request failed", "connection closed", "request failed"},
      {std::nullopt, "connection closed", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first_end.value_or("(none)") + " / " + c.second_end.value_or("(none)"));
    Queue queue;
    ASSERT_TRUE(queue.push(1));
    ASSERT_TRUE(queue.push(2));
    queue.end(c.first_end);
    queue.end(c.second_end);
    EXPECT_TRUE(queue.ended());
    EXPECT_FALSE(queue.push(3));  // nothing arrives after the end

    EXPECT_EQ(queue.pop_now(), 1);
    EXPECT_EQ(queue.pop_wait(), 2);
    auto first_miss = queue.pop_wait_for(std::chrono::milliseconds(1));
    ASSERT_FALSE(first_miss.has_value());
    EXPECT_TRUE(first_miss.error().ended);
    EXPECT_EQ(first_miss.error().reason, c.reason_seen);
    for (int again = 0; again < 2; ++again) {
      auto later = queue.pop_now();
      ASSERT_FALSE(later.has_value());
      EXPECT_TRUE(later.error().ended);
      EXPECT_FALSE(later.error().reason.has_value());
    }
  }
}

TEST(BlockingQueue, AnEmptyQueueThatHasNotEndedSaysSo) {
  Queue queue;
  for (auto miss : {queue.pop_now(), queue.pop_wait_for(std::chrono::milliseconds(1))}) {
    ASSERT_FALSE(miss.has_value());
    EXPECT_FALSE(miss.error().ended);
    EXPECT_FALSE(miss.error().reason.has_value());
  }
}

TEST(BlockingQueue, AbandoningRefusesPushesAndDropsWhatWasQueued) {
  Queue queue;
  ASSERT_TRUE(queue.push(1));
  queue.abandon();
  EXPECT_TRUE(queue.abandoned());
  EXPECT_FALSE(queue.push(2));
  auto miss = queue.pop_now();
  ASSERT_FALSE(miss.has_value());
  EXPECT_FALSE(miss.error().ended);
}

TEST(BlockingQueue, AnEndWakesAWaitingConsumer) {
  Queue queue;
  std::thread ender([&queue] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    queue.end("gone");
  });
  auto miss = queue.pop_wait();
  ender.join();
  ASSERT_FALSE(miss.has_value());
  EXPECT_EQ(miss.error().reason, "gone");
}

}  // namespace
}  // namespace tollvane
