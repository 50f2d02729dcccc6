/*
 * Raises real signals in the test process and checks who receives them. While an InterruptScope
 * lives it notes the signal for fired() and signal_number(); when it ends, the handling found
 * before it is back in force. An OutsideHandler is always set up before the scope, so it is
 * destroyed after it, and a signal the scope leaves alone adds one to g_outside_calls instead of
 * ending the process.
 */
#include "interrupt_scope.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>

namespace tollvane::cli {
namespace {

volatile std::sig_atomic_t g_outside_calls = 0;
extern "C" void count_outside(int) {
  g_outside_calls = g_outside_calls + 1;
}

// Installs count_outside for `number` for the life of the object: the handling a scope must
// hand back.
class OutsideHandler {
 public:
  explicit OutsideHandler(int number) : number_(number) {
    // The counter is shared by the whole program, so it restarts here and an expected 1 means one
    // raise since this object was built.
    g_outside_calls = 0;
    struct sigaction action {};
    action.sa_handler = count_outside;
    sigemptyset(&action.sa_mask);
    ::sigaction(number_, &action, &before_);
  }
  ~OutsideHandler() { ::sigaction(number_, &before_, nullptr); }

 private:
  int number_;
  struct sigaction before_ {};
};

TEST(InterruptScope, NotesEachStopSignalAndGivesTheHandlerBackAfterwards) {
  for (int number : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(number);
    OutsideHandler outside(number);
    {
      InterruptScope scope;
      EXPECT_FALSE(InterruptScope::fired());
      ASSERT_EQ(::raise(number), 0);
      EXPECT_TRUE(InterruptScope::fired());
      EXPECT_EQ(InterruptScope::signal_number(), number);
      EXPECT_EQ(g_outside_calls, 0);
    }
    ASSERT_EQ(::raise(number), 0);
    EXPECT_EQ(g_outside_calls, 1);
  }
}

TEST(InterruptScope, CatchesOnlyTheSignalsItIsGiven) {
  OutsideHandler outside(SIGHUP);
  InterruptScope scope({SIGINT, SIGTERM});
  ASSERT_EQ(::raise(SIGHUP), 0);
  EXPECT_EQ(g_outside_calls, 1);
  EXPECT_FALSE(InterruptScope::fired());
}

TEST(InterruptScope, ANewScopeForgetsAnEarlierSignal) {
  OutsideHandler outside(SIGINT);
  {
    InterruptScope first;
    ASSERT_EQ(::raise(SIGINT), 0);
    EXPECT_TRUE(InterruptScope::fired());
  }
  InterruptScope second;
  EXPECT_FALSE(InterruptScope::fired());
  EXPECT_EQ(InterruptScope::signal_number(), 0);
}

TEST(InterruptScope, AnInnerScopeHandsBackTheOuterOne) {
  OutsideHandler outside(SIGINT);
  InterruptScope outer;
  { InterruptScope inner; }
  // The inner scope has already ended and put the outer scope's handling back, so this raise is
  // noted there and count_outside stays at 0.
  ASSERT_EQ(::raise(SIGINT), 0);
  EXPECT_TRUE(InterruptScope::fired());
  EXPECT_EQ(g_outside_calls, 0);
}

TEST(InterruptScope, WakesAPollThroughTheDescriptorItIsGiven) {
  OutsideHandler outside(SIGTERM);
  int ends[2] = {-1, -1};
  ASSERT_EQ(::pipe2(ends, O_NONBLOCK | O_CLOEXEC), 0);
  {
    InterruptScope scope(InterruptScope::kStopSignals, ends[1]);
    ASSERT_EQ(::raise(SIGTERM), 0);
  }
  char byte = 0;
  EXPECT_EQ(::read(ends[0], &byte, 1), 1);
  // After the scope the descriptor is no longer written to.
  ASSERT_EQ(::raise(SIGTERM), 0);
  // O_NONBLOCK makes a read of the empty pipe return -1 at once; with a blocking pipe the test
  // would hang here.
  EXPECT_EQ(::read(ends[0], &byte, 1), -1);
  ::close(ends[0]);
  ::close(ends[1]);
}

}  // namespace
}  // namespace tollvane::cli
