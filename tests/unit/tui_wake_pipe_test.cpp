#include "tui/wake_pipe.hpp"

#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tollvane::cli::tui {
namespace {

// The screen's loop against threads that post news and wake it, as fast as they can: every
// piece of news must be seen. A wake lost in the pipe leaves news unseen, which shows as a
// poll() that times out with news waiting.
TEST(WakePipe, NoWakeIsLostWhileThePipeIsBeingDrained) {
  WakePipe wake;
  ASSERT_TRUE(wake.ok());
  constexpr int kProducers = 2;
  constexpr int kPostsEach = 100'000;
  std::atomic<int> posted{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&] {
      for (int i = 0; i < kPostsEach; ++i) {
        posted.fetch_add(1);  // the news, then the wake, as Feed::post does
        wake.wake();
      }
    });
  }
  int seen = 0;
  bool lost = false;
  while (seen < kProducers * kPostsEach) {
    pollfd readable{wake.read_end(), POLLIN, 0};
    if (::poll(&readable, 1, 2000) == 0) {
      lost = posted.load() > seen;
      break;
    }
    wake.drain();
    seen = posted.load();  // everything posted so far
  }
  for (auto& producer : producers) producer.join();
  EXPECT_FALSE(lost) << "news waiting (" << posted.load() - seen << " posts) and no wake in the pipe";
}

}  // namespace
}  // namespace tollvane::cli::tui
