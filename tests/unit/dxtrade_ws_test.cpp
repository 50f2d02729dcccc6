// The push connection's reading loops (initial collection, drain after a switch, reader
// thread) over a scripted message source and a clock that moves only when a read
// completes, so the 12 s / 3 s windows are checked exactly and without waiting.

#include "dxtrade/ws.hpp"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "scoped_env.hpp"

namespace tollvane::dxtrade {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// One read of the script: when it completes (ms after the start) and what it returns.
struct Read {
  // Counted from the start of the script, not from the previous read, so the entries of a script
  // must be in ascending order.
  milliseconds at;
  Result<std::optional<net::WsMessage>> result;
};

Read text(milliseconds at, std::string payload) {
  return {at,
          std::optional<net::WsMessage>(net::WsMessage{net::WsMessageKind::Text, std::move(payload), {}})};
}
Read binary(milliseconds at) {
  return {at, std::optional<net::WsMessage>(net::WsMessage{net::WsMessageKind::Binary, "\x01\x02", {}})};
}
Read close_frame(milliseconds at) {
  // 1000 is the WebSocket code for a normal closure; the report tests expect to find it in their
  // text.
  return {at, std::optional<net::WsMessage>(net::WsMessage{net::WsMessageKind::Close, "", 1000})};
}
// A timeout is a successful result holding no message, which is how the loops tell it from a
// failed connection.
Read timed_out(milliseconds at) {
  return {at, std::optional<net::WsMessage>()};
}
Read failed(milliseconds at) {
  return {at, fail(Error::websocket("connection reset by peer"))};
}

// Plays the script; each read moves the clock to the read's completion time. Past the end
// the connection has failed, so a loop that reads too far still ends. The windows are the
// platform's own while it lives: the test-only grace variable, which ctest sets for the
// tests against a simulator, is unset.
class ScriptedSource {
 public:
  explicit ScriptedSource(std::vector<Read> script) : script_(std::move(script)) {}

  // Both callbacks hold a pointer to this object, so the script must outlive the source. No
  // set_deadline is given here; the test that checks deadlines adds one.
  MessageSource source() {
    return MessageSource{[this] { return next(); }, [this] { return start_ + now_; }};
  }
  // Also counts attempts past the end of the script, so a loop that reads too far shows up as a
  // number larger than the script.
  [[nodiscard]] std::size_t reads() const { return position_; }
  // The instant `offset` after the start of the script.
  [[nodiscard]] SteadyClock::time_point at(milliseconds offset) const { return start_ + offset; }

 private:
  Result<std::optional<net::WsMessage>> next() {
    if (position_ >= script_.size()) {
      ++position_;
      return fail(Error::websocket("script exhausted"));
    }
    Read& read = script_[position_++];
    // The clock moves before the result is returned, so a loop that asks for the time after a read
    // sees that read's completion time.
    now_ = read.at;
    // Moved out, so a script can be played only once.
    return std::move(read.result);
  }

  test::ScopedEnv platform_grace_{"TOLLVANE_TEST_DXTRADE_GRACE_MS", std::nullopt};
  std::vector<Read> script_;
  std::size_t position_ = 0;
  // Taken from the real clock once; from then on time advances only through now_.
  SteadyClock::time_point start_ = SteadyClock::now();
  milliseconds now_{0};
};

constexpr const char* kTrackingA = "0f2c9d4e-1a2b-4c3d-8e9f-0a1b2c3d4e5f";
// Has upper case hex digits, so the tests that expect this id also check that such an id is
// recognised and keeps its case.
constexpr const char* kTrackingB = "AB12CD34-0000-1111-2222-333344445555";
constexpr const char* kTrackingC = "99999999-aaaa-bbbb-cccc-dddddddddddd";

// A frame as the platform sends it with message-size tracking: "length|message".
std::string tracked(const std::string& message) {
  // The length is counted in bytes and leaves out the prefix itself: "X" becomes "1|X".
  return fmt::format("{}|{}", message.size(), message);
}

std::string tracking_frame(const char* tracking_id) {
  // The id has 36 characters and the rest 9, so the frame starts with "45|".
  return tracked(fmt::format("{}|25000|X|", tracking_id));
}

// The current id goes into the JSON as a bare number, while the state hands it back as the string
// "10001". Account 10002 has no paperMoney field, so the list must also be accepted without it.
std::string accounts_frame(const char* current_id = "10001") {
  return tracked(fmt::format(
      R"({{"type":"ACCOUNTS","body":{{"availableAccounts":[{{"id":10001,"paperMoney":true}},{{"id":10002}}],)"
      R"("currentAccount":{{"id":{},"paperMoney":true}}}}}})",
      current_id));
}

// Carries exactly one order. An orders frame replaces the orders held before, so the id left in
// the state tells which frame was applied last.
std::string orders_frame(const char* account, const char* order_id) {
  return tracked(fmt::format(
      R"({{"type":"ORDERS","accountId":"{}","body":[{{"orderId":"{}","quantity":5}}]}})", account, order_id));
}

std::string destinations_frame(const char* code) {
  return tracked(
      fmt::format(R"({{"type":"SHORT_LOCATE_DESTINATIONS","body":{{"destinationCodes":["{}"]}}}})", code));
}

// An order without an id shows as "?", so it fails a comparison visibly instead of throwing.
std::vector<std::string> order_ids(const AppState& state) {
  std::vector<std::string> ids;
  for (const Order& order : state.orders) ids.push_back(order.orderId.value_or("?"));
  return ids;
}

// --- initial collection ---

TEST(InitialCollection, GraceWindowEndsAtTheFirstReadCompletingThreeSecondsAfterTheAccountList) {
  // The list at 2 s sets the end to 2 + 3 = 5 s. The read completing at 4 s is not past it, so
  // another one starts; that one completes at 5.5 s, is applied, and ends the loop.
  ScriptedSource script({
      text(100ms, tracking_frame(kTrackingA)), text(500ms, orders_frame("10001", "1")),
      text(2'000ms, accounts_frame()), text(4'000ms, orders_frame("10001", "2")),
      // Begun at 4 s, before the grace window's end at 5 s: completes late and still counts.
      text(5'500ms, orders_frame("10001", "3")), text(5'600ms, orders_frame("10001", "4")),  // never read
  });
  InitialSnapshot snapshot = collect_initial_snapshot(script.source());

  EXPECT_EQ(script.reads(), 5u);
  EXPECT_EQ(order_ids(snapshot.state), std::vector<std::string>{"3"});
  EXPECT_EQ(snapshot.tracking_id, kTrackingA);
  ASSERT_TRUE(snapshot.state.current_account_id());
  EXPECT_EQ(*snapshot.state.current_account_id(), "10001");
  EXPECT_TRUE(snapshot.state.connected);
  EXPECT_EQ(snapshot.state.connection_status, "Connected");
}

TEST(InitialCollection, TheTestOnlyGraceVariableCanOnlyShortenTheWindow) {
  // Only a whole number from 1 to 2999 shortens the window. Zero, negative numbers, leading
  // spaces, trailing letters and a number too large for 64 bits fall back to 3000 ms.
  struct Case {
    std::optional<std::string> value;
    milliseconds expected;
  };
  const Case cases[] = {
      {std::nullopt, 3'000ms}, {"500", 500ms},  {"2999", 2'999ms}, {"3000", 3'000ms},
      {"3001", 3'000ms},       {"0", 3'000ms},  {"-5", 3'000ms},   {"", 3'000ms},
      {"12x", 3'000ms},        {" 5", 3'000ms}, {"junk", 3'000ms}, {"99999999999999999999", 3'000ms},
  };
  for (const Case& c : cases) {
    // Set anew for each row, so grace_window() has to read the environment on each call and must
    // not keep an earlier value.
    test::ScopedEnv grace("TOLLVANE_TEST_DXTRADE_GRACE_MS", c.value);
    EXPECT_EQ(grace_window(), c.expected) << c.value.value_or("(unset)");
  }
}

TEST(InitialCollection, AShortenedGraceWindowEndsTheCollectionSooner) {
  // The list at 2 s plus 500 ms gives 2.5 s. With the usual 3 s window the read at 2.7 s would
  // have been taken too.
  ScriptedSource script({
      text(100ms, tracking_frame(kTrackingA)), text(2'000ms, accounts_frame()),
      text(2'300ms, orders_frame("10001", "1")),
      // Begun at 2.3 s, before the shortened window's end at 2.5 s: completes late and still counts.
      text(2'600ms, orders_frame("10001", "2")), text(2'700ms, orders_frame("10001", "3")),  // never read
  });
  test::ScopedEnv grace("TOLLVANE_TEST_DXTRADE_GRACE_MS", "500");  // after the script, which unsets it
  InitialSnapshot snapshot = collect_initial_snapshot(script.source());

  EXPECT_EQ(script.reads(), 4u);
  EXPECT_EQ(order_ids(snapshot.state), std::vector<std::string>{"2"});
  EXPECT_EQ(snapshot.report.end, CollectionReport::End::Completed);
  // Elapsed time runs to the completion of the last read, not to the window's end at 2.5 s.
  EXPECT_EQ(snapshot.report.elapsed, 2'600ms);
}

TEST(InitialCollection, ASilentServerCostsOneReadTimeout) {
  // The read completes at 15 s, already past the 12 s window, so no second one begins and the
  // account list at 15.1 s is not seen.
  ScriptedSource script({timed_out(15'000ms), text(15'100ms, accounts_frame())});
  InitialSnapshot snapshot = collect_initial_snapshot(script.source());

  EXPECT_EQ(script.reads(), 1u);
  EXPECT_TRUE(snapshot.tracking_id.empty());
  EXPECT_TRUE(snapshot.state.accounts.empty());
  // The state counts as connected even when nothing arrived; a missing account list has to be
  // noticed through the report.
  EXPECT_TRUE(snapshot.state.connected);
}

TEST(InitialCollection, WithoutAnAccountListTheSnapshotWindowEndsAfterTwelveSeconds) {
  // Without an account list the 12 s window stays in force. The read begun at 12 s completes at 14
  // s and its order still counts; only then is the clock later than the deadline.
  ScriptedSource script({
      text(5'000ms, orders_frame("", "1")), text(11'000ms, orders_frame("", "2")),
      timed_out(12'000ms),  // exactly at the deadline: not later, so one more read
      text(14'000ms, orders_frame("", "3")), text(14'100ms, orders_frame("", "4")),  // never read
  });
  InitialSnapshot snapshot = collect_initial_snapshot(script.source());

  EXPECT_EQ(script.reads(), 4u);
  EXPECT_EQ(order_ids(snapshot.state), std::vector<std::string>{"3"});
}

TEST(InitialCollection, TheNewestTrackingIdWinsBeforeTheAccountListAndOnlyTheFirstAfterIt) {
  struct Case {
    const char* name;
    std::vector<std::string> frames;  // one second apart; the account list is marked
    std::string expected;
  };
  const std::string accounts = accounts_frame();
  // Before the list a newer id replaces the older one. After it an id is taken only if none is
  // held yet, so B fills the gap in the second row and C is ignored in the second and third.
  const std::vector<Case> cases = {
      {"newest before the list",
       {tracking_frame(kTrackingA), tracking_frame(kTrackingB), accounts},
       kTrackingB},
      {"none before, first after",
       {accounts, tracking_frame(kTrackingB), tracking_frame(kTrackingC)},
       kTrackingB},
      {"kept one not replaced after",
       {tracking_frame(kTrackingA), accounts, tracking_frame(kTrackingC)},
       kTrackingA},
      {"in the same frame as the list", {tracking_frame(kTrackingA) + accounts_frame()}, kTrackingA},
      {"none at all", {accounts}, ""},
  };
  for (const Case& c : cases) {
    std::vector<Read> reads;
    for (std::size_t i = 0; i < c.frames.size(); ++i)
      reads.push_back(text(milliseconds(1'000 * (i + 1)), c.frames[i]));
    // These scripts end inside the grace window, so the collection stops at the "script exhausted"
    // failure, which must leave the id intact.
    ScriptedSource script(std::move(reads));
    EXPECT_EQ(collect_initial_snapshot(script.source()).tracking_id, c.expected) << c.name;
  }
}

TEST(InitialCollection, ACloseOrAFailedReadEndsItEarlyWithoutError) {
  // A close and a failed read must look the same to the caller here: a snapshot with what came
  // before and no error.
  for (Read end : {close_frame(1'000ms), failed(1'000ms)}) {
    std::vector<Read> reads;
    reads.push_back(text(500ms, orders_frame("", "1")));
    reads.push_back(std::move(end));
    reads.push_back(text(1'500ms, orders_frame("", "2")));
    ScriptedSource script(std::move(reads));
    InitialSnapshot snapshot = collect_initial_snapshot(script.source());

    EXPECT_EQ(script.reads(), 2u);
    EXPECT_EQ(order_ids(snapshot.state), std::vector<std::string>{"1"});
    // Connected stays true although the channel has ended, so the flag does not show that the
    // connection is still usable.
    EXPECT_TRUE(snapshot.state.connected);
  }
}

TEST(InitialCollection, ACloseDuringTheGraceWindowKeepsWhatCameBefore) {
  // The list at 1 s opens a window until 4 s; the close at 2 s cuts it short, and the order after
  // it must not be read.
  ScriptedSource script({
      text(1'000ms, accounts_frame()),
      text(1'500ms, orders_frame("10001", "1")),
      close_frame(2'000ms),
      text(2'500ms, orders_frame("10001", "2")),
  });
  InitialSnapshot snapshot = collect_initial_snapshot(script.source());
  EXPECT_EQ(script.reads(), 3u);
  EXPECT_EQ(order_ids(snapshot.state), std::vector<std::string>{"1"});
}

TEST(InitialCollection, BinaryMessagesAndUndecodableFramesAreSkipped) {
  // "12|34|" announces 12 bytes but only three follow. The cut-short list has a correct length
  // prefix, so it fails only as JSON. Neither may start the grace window, which runs from the real
  // list at 400 ms to 3.4 s.
  ScriptedSource script({
      binary(100ms), text(200ms, "12|34|"),
      text(300ms, tracked(R"({"type":"ACCOUNTS")")),  // cut short: no account list
      text(400ms, accounts_frame()),
      timed_out(3'400ms),  // exactly at the grace deadline: not later, so one more read
      timed_out(6'400ms), text(6'500ms, accounts_frame("10002")),  // never read
  });
  InitialSnapshot snapshot = collect_initial_snapshot(script.source());
  EXPECT_EQ(script.reads(), 6u);
  EXPECT_EQ(snapshot.state.accounts.size(), 2u);
}

// --- what the collection reports, and the deadlines it hands to the connection ---

TEST(CollectionReport, NamesWhyTheAccountListIsMissing) {
  struct Case {
    const char* name;
    std::vector<Read> reads;
    std::string cause;
  };
  std::vector<Case> cases;
  // The text names the 12 s window, not the 13 s at which the last read completed. The timeout at
  // exactly 12 s is not yet past the deadline, hence the second one.
  cases.push_back({"silent", {}, "no frame within 12 s"});
  cases.back().reads.push_back(timed_out(12'000ms));
  cases.back().reads.push_back(timed_out(13'000ms));
  cases.push_back(
      {"frames without the list", {}, "no account list within 12 s (2 frames with 1 messages arrived)"});
  cases.back().reads.push_back(text(1'000ms, orders_frame("", "1")));
  // Counts as a frame but yields no message, which is why the expected text has 2 frames and 1
  // message.
  cases.back().reads.push_back(text(2'000ms, "12|34|"));
  cases.back().reads.push_back(timed_out(12'500ms));
  cases.push_back({"a close", {}, "push channel closed by the platform after 0.2 s (close code 1000)"});
  cases.back().reads.push_back(text(100ms, orders_frame("", "1")));
  cases.back().reads.push_back(close_frame(200ms));
  cases.push_back({"a failed read", {}, "push channel failed after 0.3 s: connection reset by peer"});
  cases.back().reads.push_back(failed(300ms));
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSource script(std::move(c.reads));
    InitialSnapshot snapshot = collect_initial_snapshot(script.source());
    EXPECT_FALSE(snapshot.report.account_list);
    EXPECT_EQ(describe_missing_account_list(snapshot.report), c.cause);
    // The two descriptions exclude each other: without an account list only the missing-list text
    // is given, and the incomplete text is kept for collections that had the list.
    EXPECT_EQ(describe_incomplete_collection(snapshot.report), std::nullopt);
  }
}

TEST(CollectionReport, AnEarlyEndAfterTheAccountListSaysWhatDidNotArrive) {
  // The grace window would run from 0.1 s to 3.1 s, so the close at 0.2 s ends it early. The text
  // then sorts the expected parts into arrived and not arrived.
  ScriptedSource cut(
      {text(100ms, accounts_frame()), text(150ms, orders_frame("10001", "1")), close_frame(200ms)});
  EXPECT_EQ(
      describe_incomplete_collection(collect_initial_snapshot(cut.source()).report),
      "initial collection incomplete: push channel closed by the platform after 0.2 s (close code 1000); "
      "arrived: account list, orders; not arrived: metrics, positions");

  // A grace window that passes is a complete collection, whatever the platform chose to send.
  ScriptedSource whole({text(100ms, accounts_frame()), timed_out(3'200ms)});
  InitialSnapshot snapshot = collect_initial_snapshot(whole.source());
  EXPECT_EQ(snapshot.report.end, CollectionReport::End::Completed);
  EXPECT_EQ(describe_incomplete_collection(snapshot.report), std::nullopt);
}

TEST(CollectionReport, EachWindowEndIsHandedToTheConnectionAndClearedAfterwards) {
  std::vector<std::optional<SteadyClock::time_point>> deadlines;
  // Wraps a script's source and notes each deadline the loop sets, in order, with nullopt for a
  // cleared one.
  auto recording = [&deadlines](ScriptedSource& script) {
    MessageSource source = script.source();
    source.set_deadline = [&deadlines](std::optional<SteadyClock::time_point> deadline) {
      deadlines.push_back(deadline);
    };
    return source;
  };
  // The first deadline is 12 s; the list at 1 s moves it to 1 + 3 = 4 s. The timeout at exactly 4
  // s leads to one more read but sets no new deadline, so three reads leave just these two and the
  // final clearing.
  ScriptedSource collection({text(1'000ms, accounts_frame()), timed_out(4'000ms), timed_out(5'000ms)});
  collect_initial_snapshot(recording(collection));
  EXPECT_EQ(deadlines, (std::vector<std::optional<SteadyClock::time_point>>{
                           collection.at(12s), collection.at(4s), std::nullopt}));

  deadlines.clear();
  AppState state;
  // The drain ends early on a close and must still clear its deadline, or later reads on the same
  // connection would inherit it.
  ScriptedSource drain({close_frame(100ms)});
  drain_messages(recording(drain), state, drain.at(2s));
  EXPECT_EQ(deadlines, (std::vector<std::optional<SteadyClock::time_point>>{drain.at(2s), std::nullopt}));
}

// --- drain after an account switch ---

TEST(Drain, AppliesWhatArrivesBeforeTheDeadlineAndIgnoresTrackingIds) {
  AppState state;
  // A timeout does not end the drain. At 1.999 s the deadline of 2 s is still ahead, so one more
  // read begins. Unlike the initial collection, the drain stops when the clock equals the
  // deadline.
  ScriptedSource script({
      text(500ms, tracking_frame(kTrackingA) + orders_frame("", "1")), timed_out(1'000ms),
      text(1'999ms, destinations_frame("LOCX")),
      text(2'000ms, orders_frame("", "2")),  // begun before the deadline
      text(2'100ms, orders_frame("", "3")),  // the clock is at the deadline now: never read
  });
  drain_messages(script.source(), state, script.at(2s));
  EXPECT_EQ(script.reads(), 4u);
  // Order "1" shared a frame with a tracking id and was then replaced by "2"; reading the last
  // frame would have left "3".
  EXPECT_EQ(order_ids(state), std::vector<std::string>{"2"});
  EXPECT_EQ(state.short_locate_destinations, std::vector<std::string>{"LOCX"});
}

TEST(Drain, EndsOnCloseOrFailure) {
  // The same outcome for both endings: one read, and the order behind it stays out of the state.
  for (Read end : {close_frame(100ms), failed(100ms)}) {
    AppState state;
    std::vector<Read> reads;
    reads.push_back(std::move(end));
    reads.push_back(text(200ms, orders_frame("", "1")));
    ScriptedSource script(std::move(reads));
    drain_messages(script.source(), state, script.at(2s));
    EXPECT_EQ(script.reads(), 1u);
    EXPECT_TRUE(state.orders.empty());
  }
}

// --- reader thread loop ---

std::vector<std::size_t> drain_kinds(Receiver<BrokerEvent>& events) {
  // Takes what is queued without blocking. It is called after pump_events has returned, so no
  // event can still be on its way.
  std::vector<std::size_t> kinds;
  while (auto event = events.try_recv()) kinds.push_back(event->index());
  return kinds;
}

// Positions of the alternatives in the BrokerEvent variant. Inserting or reordering alternatives
// there means changing these numbers too.
constexpr std::size_t kOrdersIndex = 3;
constexpr std::size_t kDestinationsIndex = 7;
constexpr std::size_t kHeartbeatIndex = 12;

TEST(ReaderLoop, SendsEventsInFrameOrderAndAHeartbeatAfterEveryTimedOutRead) {
  auto [sender, receiver] = make_channel<BrokerEvent>();
  // Seven reads give five events: three timeouts give a heartbeat each and two text frames give
  // one event each. The tracking id, the binary message and the close give none.
  ScriptedSource script({
      timed_out(5'000ms),
      text(6'000ms, tracking_frame(kTrackingA) + orders_frame("10001", "1")),
      text(6'050ms, destinations_frame("L")),
      binary(6'100ms),
      timed_out(11'100ms),
      timed_out(16'100ms),
      close_frame(16'200ms),
      text(16'300ms, orders_frame("10001", "2")),
  });
  pump_events(script.source(), sender);

  EXPECT_EQ(script.reads(), 7u);
  EXPECT_EQ(drain_kinds(receiver),
            (std::vector<std::size_t>{kHeartbeatIndex, kOrdersIndex, kDestinationsIndex, kHeartbeatIndex,
                                      kHeartbeatIndex}));
}

TEST(ReaderLoop, EndsOnAFailedReadAfterDeliveringWhatCameBefore) {
  auto [sender, receiver] = make_channel<BrokerEvent>();
  // The order is already in the channel when the read fails, so the consumer still receives it;
  // the failure itself is not sent as an event.
  ScriptedSource script({text(100ms, orders_frame("10001", "1")), failed(200ms), timed_out(5'200ms)});
  pump_events(script.source(), sender);
  EXPECT_EQ(script.reads(), 2u);
  EXPECT_EQ(drain_kinds(receiver), std::vector<std::size_t>{kOrdersIndex});
}

TEST(ReaderLoop, EndsAtTheNextSendOnceTheConsumerIsGone) {
  for (bool heartbeat_first : {true, false}) {
    auto [sender, receiver] = make_channel<BrokerEvent>();
    { auto dropped = std::move(receiver); }
    std::vector<Read> reads;
    // With the receiver gone the first send fails, whether it carries a heartbeat or an order. The
    // loop must end there instead of going on to the read at 10 s.
    reads.push_back(heartbeat_first ? timed_out(5'000ms) : text(100ms, orders_frame("10001", "1")));
    reads.push_back(timed_out(10'000ms));
    ScriptedSource script(std::move(reads));
    pump_events(script.source(), sender);
    EXPECT_EQ(script.reads(), 1u) << (heartbeat_first ? "heartbeat" : "orders");
  }
}

TEST(ReaderLoop, EndsAfterAnEventlessFrameOnceTheConsumerIsGone) {
  // A platform that keeps talking without anything for the consumer (its heartbeat frames)
  // must not keep a reader alive whose consumer has gone away.
  auto [sender, receiver] = make_channel<BrokerEvent>();
  { auto dropped = std::move(receiver); }
  // A bare "X" has no length prefix and gives no event, so there is no send whose failure could
  // stop the loop. The reader has to check for the consumer after such a frame as well, and
  // therefore ends after the first one.
  ScriptedSource script({text(100ms, "X"), text(200ms, "X"), text(300ms, orders_frame("10001", "1"))});
  pump_events(script.source(), sender);
  EXPECT_EQ(script.reads(), 1u);
}

}  // namespace
}  // namespace tollvane::dxtrade
