// The history probe against a fake broker: which events count (only those after the
// request), what goes to which stream, and the two failure paths that no simulator can
// provoke (a streamer that does not start, a history request that fails).

#include "probe.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace tollvane::cli {
namespace {

// Captures what is written to file descriptor 2 while it lives.
class StderrCapture {
 public:
  // Flushes first, so that text already buffered goes to the old target, then points descriptor 2
  // at a temporary file and keeps a duplicate of the old target for restore().
  StderrCapture() {
    std::fflush(stderr);
    file_ = std::tmpfile();
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(::fileno(file_), STDERR_FILENO);
  }
  // Puts the real stderr back even when text() was never called. After text() this does nothing.
  ~StderrCapture() { restore(); }
  // A copy would hold the same saved descriptor, and both objects would restore and close it.
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Ends the capture before reading, so anything written to stderr after this call goes to the
  // real target again.
  std::string text() {
    restore();
    std::string out;
    // The duplicated descriptor shares its file position with file_, so after the captured writes
    // the position is at the end and a read would find nothing.
    std::rewind(file_);
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) out.append(buffer, n);
    return out;
  }

 private:
  void restore() {
    // A negative saved_ means stderr is already restored, which makes a second call harmless.
    if (saved_ < 0) return;
    // Text still buffered belongs to the capture, so it must reach the file before descriptor 2 is
    // switched back.
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  std::FILE* file_ = nullptr;
  int saved_ = -1;
};

Order order(const char* instrument, const char* status) {
  Order o;
  o.instrument = instrument;
  o.status = status;
  o.orderId = "1";
  return o;
}

// A count of 0 gives an event with an empty order list, which the probe must handle differently
// from no event at all.
BrokerEvent orders_event(const char* account, std::size_t count) {
  return event::Orders{account, std::vector<Order>(count, order("AAPL", "COMPLETED"))};
}

BrokerEvent quote_event() {
  PriceQuote quote;
  quote.symbol = "AAPL";
  return event::Quote{quote};
}

// A broker whose history request delivers the scripted events and then goes away.
class FakeHandle final : public BrokerHandle {
 public:
  FakeHandle(std::optional<Sender<BrokerEvent>> events, std::vector<BrokerEvent> answer,
             std::optional<Error> failure)
      : events_(std::move(events)), answer_(std::move(answer)), failure_(std::move(failure)) {}

  // Notes the window before anything can fail, then either returns the scripted failure without
  // sending, or sends the whole answer and closes the channel. All of it happens inside the call,
  // so the answer is already queued when the probe starts to listen.
  Result<void> request_order_history(std::int64_t from_ms, std::int64_t to_ms) override {
    requested_ = std::pair{from_ms, to_ms};
    if (failure_) return fail(*failure_);
    if (events_) {
      for (BrokerEvent& event : answer_) events_->send(std::move(event));
    }
    // This is the only sender, because run_probe moved it in here, so dropping it is what leads to
    // the "[ws] disconnected" line.
    events_.reset();  // the push channel closes after its answer
    return {};
  }

  // This and the operations below answer with a fixed error and record nothing.
  Result<SubmittedOrder> submit_order(const OrderTicket&, Precheck) override {
    return fail(Error::http("unused"));
  }
  Result<std::string> cancel_order(const std::string&, const std::string&) override {
    return fail(Error::http("unused"));
  }
  Result<std::string> close_position(const std::string&, const std::string&) override {
    return fail(Error::http("unused"));
  }
  Result<std::vector<SymbolSuggest>> search_symbol(const std::string&) override {
    return fail(Error::http("unused"));
  }
  Result<Instrument> get_instrument_info(const std::string&) override { return fail(Error::http("unused")); }
  Result<void> switch_account(const std::string&) override { return fail(Error::http("unused")); }
  [[nodiscard]] std::string broker_name() const override { return "fake"; }

  // Empty until a request is made. The tests read it to compare the printed window and to show
  // that a failed start leads to no request.
  std::optional<std::pair<std::int64_t, std::int64_t>> requested_;

 private:
  std::optional<Sender<BrokerEvent>> events_;
  std::vector<BrokerEvent> answer_;
  std::optional<Error> failure_;
};

class FakeStreamer final : public BrokerStreamer {
 public:
  explicit FakeStreamer(Result<Receiver<BrokerEvent>> events) : events_(std::move(events)) {}
  // Hands out the receiver by move, so a streamer can be started only once. The reader thread is
  // default-constructed, since the events come from run_probe and FakeHandle.
  Result<StreamStart> start() override {
    if (!events_) return fail(events_.error());
    return StreamStart{std::move(*events_), ReaderThread()};
  }

 private:
  Result<Receiver<BrokerEvent>> events_;
};

// Shares ownership of the handle, so that requested_ can still be read after the session is gone.
struct ProbeRun {
  int status;
  std::string out;
  std::string err;
  std::shared_ptr<FakeHandle> handle;
};

// `queued` sit on the channel before the request; `answer` arrives after it.
ProbeRun run_probe(std::vector<BrokerEvent> queued, std::vector<BrokerEvent> answer,
                   std::optional<Error> start_failure = std::nullopt,
                   std::optional<Error> history_failure = std::nullopt) {
  // The queued events are sent before anything receives, on the same thread, so this relies on the
  // channel holding them.
  auto [sender, receiver] = make_channel<BrokerEvent>();
  for (BrokerEvent& event : queued) sender.send(std::move(event));

  BrokerSession session;
  session.state.orders = {order("MSFT", "WORKING")};
  session.state.orders.front().orderChainId = "77";
  // A default order, whose missing fields must show as question marks in the handshake lines.
  session.state.orders.push_back(Order{});
  auto handle =
      std::make_shared<FakeHandle>(std::move(sender), std::move(answer), std::move(history_failure));
  session.handle = handle;
  if (start_failure) {
    session.streamer = std::make_unique<FakeStreamer>(fail(*start_failure));
  } else {
    session.streamer = std::make_unique<FakeStreamer>(std::move(receiver));
  }

  // The probe writes its results to the given stream and its progress to descriptor 2, so the two
  // are collected separately.
  std::ostringstream out;
  StderrCapture err;
  int status = run_probe_history(session, out);
  return {status, out.str(), err.text(), handle};
}

// A final newline adds no empty element, so the size equals the number of printed lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The two queued orders appear only in the pre-POST line and the total stays at 3. The queued
// quote gets no line, and of the heartbeat and the quote in the answer just one is reported, which
// makes eight lines on stderr.
TEST(HistoryProbe, CountsOnlyOrdersArrivingAfterTheRequestAndReportsOtherEvents) {
  std::vector<BrokerEvent> queued;
  queued.push_back(orders_event("A1", 2));
  queued.push_back(quote_event());
  std::vector<BrokerEvent> answer;
  answer.push_back(orders_event("A1", 3));
  answer.push_back(event::Heartbeat{});
  answer.push_back(quote_event());
  answer.push_back(orders_event("A1", 0));
  ProbeRun run = run_probe(std::move(queued), std::move(answer));

  EXPECT_EQ(run.status, 0);
  std::vector<std::string> err = lines(run.err);
  ASSERT_EQ(err.size(), 8u) << run.err;
  EXPECT_EQ(err[0], "Orders from WS handshake: 2");
  EXPECT_EQ(err[1], "  [handshake] MSFT WORKING chain=77");
  EXPECT_EQ(err[2], "  [handshake] ? ? chain=?");
  EXPECT_EQ(err[3], "[pre-POST ws] got 2 orders");
  // The match results point into err[4], so that string must stay unchanged while window is used.
  std::smatch window;
  ASSERT_TRUE(std::regex_match(err[4], window,
                               std::regex(R"(POST /api/orders/historyToOrders from=(\d+) to=(\d+) \()"
                                          R"(\d{4}-\d\d-\d\d 00:00:00 E[SD]T -> )"
                                          R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d+)?[+-]\d\d:\d\d\))")))
      << err[4];
  ASSERT_TRUE(run.handle->requested_);
  EXPECT_EQ(window[1].str(), std::to_string(run.handle->requested_->first));
  EXPECT_EQ(window[2].str(), std::to_string(run.handle->requested_->second));
  EXPECT_EQ(err[5], "POST sent, listening for WS response...");
  EXPECT_EQ(err[6], "[ws] other event: Discriminant(6)");
  EXPECT_EQ(err[7], "[ws] disconnected");

  std::vector<std::string> out = lines(run.out);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.front(), "=== ORDERS event: account=A1 count=3 ===");
  // Each printed order contributes one line that is a lone opening brace, so this counts the
  // orders in the output.
  EXPECT_EQ(std::count(out.begin(), out.end(), "{"), 3);
  EXPECT_EQ(std::count(out.begin(), out.end(), "=== ORDERS event: account=A1 count=0 ==="), 1);
  EXPECT_EQ(out.back(), "Total orders received: 3");
}

TEST(HistoryProbe, AnEmptyOrderListAloneCountsAsNothingReceived) {
  std::vector<BrokerEvent> answer;
  answer.push_back(orders_event("A1", 0));
  ProbeRun run = run_probe({}, std::move(answer));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out,
            "=== ORDERS event: account=A1 count=0 ===\n"
            "No ORDERS events received within 10s after POST.\n");
}

// The first run stops before the request, the second at the request. Both must leave stdout empty.
TEST(HistoryProbe, FailuresToStartOrToRequestEndWithStatusOne) {
  ProbeRun not_started = run_probe({}, {}, Error::websocket("no connection"));
  EXPECT_EQ(not_started.status, 1);
  EXPECT_NE(not_started.err.find("Failed to start WS stream: WebSocket error: no connection\n"),
            std::string::npos)
      << not_started.err;
  EXPECT_FALSE(not_started.handle->requested_) << "nothing is requested without a stream";
  EXPECT_EQ(not_started.out, "");

  // The nullopt fills the start_failure position, so the stream starts normally and only the
  // history request fails.
  ProbeRun refused = run_probe({}, {}, std::nullopt, Error::http("HTTP 500 from x: down"));
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("POST failed: HTTP error: HTTP 500 from x: down\n"), std::string::npos)
      << refused.err;
  EXPECT_EQ(refused.err.find("POST sent"), std::string::npos);
  EXPECT_EQ(refused.out, "");
}

}  // namespace
}  // namespace tollvane::cli
