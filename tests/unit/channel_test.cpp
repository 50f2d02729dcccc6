/*
 * Checks how a channel carries values from producer threads to one consumer, and how a stream
 * built on it is shut down. Both ends signal by going away: the receiver sees Disconnected once
 * the last sender is gone and the queue is empty, and a sender sees its send return false once the
 * receiver is gone. end_stream waits for the senders to go, which also covers a detached thread
 * that nobody can join. The threads here share atomic flags with the test, so each test waits for
 * its threads or shares ownership of the flags with them.
 */
#include "tollvane/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "tollvane/broker.hpp"

namespace tollvane {
namespace {

using namespace std::chrono_literals;

TEST(Channel, DeliversInOrderFromOneProducer) {
  auto [tx, rx] = make_channel<int>();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(tx.send(i));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(rx.try_recv().value(), i);
  EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
}

TEST(Channel, TimedReceiveTimesOutWhileSendersLive) {
  auto [tx, rx] = make_channel<int>();
  auto started = std::chrono::steady_clock::now();
  auto got = rx.recv_timeout(50ms);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), RecvError::Timeout);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 50ms);
}

// The copy `second` dies first, yet the queue reads Empty and not Disconnected, because `tx` still
// counts as a sender.
TEST(Channel, DisconnectedOnlyAfterLastSenderAndDrainedQueue) {
  auto [tx, rx] = make_channel<int>();
  {
    Sender<int> second = tx;
    ASSERT_TRUE(second.send(7));
  }
  EXPECT_EQ(rx.try_recv().value(), 7);
  EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);  // `tx` still lives
  ASSERT_TRUE(tx.send(8));
  { Sender<int> drop = std::move(tx); }
  EXPECT_EQ(rx.recv_timeout(1s).value(), 8);  // queued values outlive their senders
  EXPECT_EQ(rx.recv_timeout(1s).error(), RecvError::Disconnected);
  EXPECT_EQ(rx.recv().error(), RecvError::Disconnected);
}

TEST(Channel, TimedReceiveWakesWhenLastSenderLeaves) {
  auto [tx, rx] = make_channel<int>();
  // The sender is moved into the thread; a copy would leave `tx` alive here and the channel would
  // stay connected.
  std::thread producer([sender = std::move(tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    Sender<int> gone = std::move(sender);
  });
  EXPECT_EQ(rx.recv_timeout(10s).error(), RecvError::Disconnected);
  producer.join();
}

TEST(Channel, ProducersStopWhenConsumerGoesAway) {
  auto [tx, rx] = make_channel<BrokerEvent>();
  std::atomic<int> stopped{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([sender = tx, &stopped]() mutable {
      while (sender.send(event::Heartbeat{})) std::this_thread::yield();
      ++stopped;
    });
  }
  // A hundred received events show that the stream is flowing before the receiver is dropped.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(rx.recv_timeout(10s).has_value());
  { auto gone = std::move(rx); }
  for (auto& t : producers) t.join();
  EXPECT_EQ(stopped.load(), 4);
  // The refusal depends on the receiver alone, as `tx` itself is still a live sender.
  EXPECT_FALSE(tx.send(event::Heartbeat{}));
}

TEST(ReaderThread, DroppingDetachesAndJoiningWaits) {
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  {
    ReaderThread detached(std::thread([&] {
      while (!release) std::this_thread::sleep_for(1ms);
      finished = true;
    }));
  }  // must not block or terminate
  // The detached thread uses the two flags by reference, so the test may not return before the
  // last loop has seen `finished`.
  release = true;
  ReaderThread joined(std::thread([&] { std::this_thread::sleep_for(5ms); }));
  joined.join();
  EXPECT_FALSE(joined.joinable());
  while (!finished) std::this_thread::sleep_for(1ms);
}

// end_stream stops the producers and comes back only once every one of them has let go of
// the channel: also one that runs detached and is still busy after the joined one ended.
TEST(EndStream, WaitsForEveryProducerIncludingADetachedOne) {
  auto [tx, rx] = make_channel<BrokerEvent>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto child_done = std::make_shared<std::atomic<bool>>(false);
  std::thread producer([tx = std::move(tx), stop, child_done]() mutable {
    // The inner thread takes its own copy of the sender, so joining the outer thread does not
    // disconnect the channel.
    std::thread([tx, stop, child_done]() mutable {
      while (!stop->load()) {
        tx.send(event::Heartbeat{});
        std::this_thread::sleep_for(1ms);
      }
      std::this_thread::sleep_for(50ms);  // still at work when the joined thread has ended
      // Set before the sender is let go, so whoever sees the channel disconnected must also find
      // this flag true.
      child_done->store(true);
      Sender<BrokerEvent> gone = std::move(tx);
    }).detach();
    while (!stop->load()) std::this_thread::sleep_for(1ms);
    Sender<BrokerEvent> gone = std::move(tx);
  });
  StreamStart stream{std::move(rx), ReaderThread(std::move(producer), [stop] { stop->store(true); })};
  EXPECT_TRUE(end_stream(std::move(stream), ReaderEnd::Join));
  EXPECT_TRUE(child_done->load()) << "end_stream came back while a producer still held the channel";
}

// A producer that does not end when told is given up at the bound and not joined, so the
// caller never hangs on it.
TEST(EndStream, GivesUpOnAStuckProducerAtTheBoundWithoutJoiningIt) {
  auto [tx, rx] = make_channel<BrokerEvent>();
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::thread stuck([tx = std::move(tx), release, finished]() mutable {
    while (!release->load()) std::this_thread::sleep_for(1ms);
    { Sender<BrokerEvent> gone = std::move(tx); }
    finished->store(true);
  });
  // No stop callback is given and the thread waits for `release`, so only the 50 ms bound can end
  // this call.
  EXPECT_FALSE(end_stream(StreamStart{std::move(rx), ReaderThread(std::move(stuck))}, ReaderEnd::Join, 50ms));
  release->store(true);
  while (!finished->load()) std::this_thread::sleep_for(1ms);
}

}  // namespace
}  // namespace tollvane
