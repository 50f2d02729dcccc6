// The live screen's keys without a terminal: arming, the hotkeys' quote checks, the ticket's
// review, cancelling after a yes and the account switch, each driven key by key against a
// fake broker whose errands the test runs itself. What the broker received is the verdict.

#include <curses.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tui/watch_controller.hpp"

namespace tollvane::cli::tui {
namespace {

using Clock = std::chrono::steady_clock;

// Errands and their answers wait in queues until settle() runs them, errand first, as the
// errand thread and the screen's loop would: a test sees what is sent before and after.
class QueuedHost final : public WatchHost {
 public:
  void submit(std::function<void()> job) override { errands_.push_back(std::move(job)); }
  void post_task(std::function<void()> task) override { tasks_.push_back(std::move(task)); }
  void set_quote_symbols(std::vector<std::string> symbols) override { quote_symbols = std::move(symbols); }
  void switch_account(std::string account_id) override { switched_to.push_back(std::move(account_id)); }

  void settle() {
    while (!errands_.empty() || !tasks_.empty()) {
      auto& queue = errands_.empty() ? tasks_ : errands_;
      auto next = std::move(queue.front());
      queue.pop_front();
      next();
    }
  }
  [[nodiscard]] bool idle() const { return errands_.empty() && tasks_.empty(); }

  std::vector<std::string> quote_symbols;
  std::vector<std::string> switched_to;

 private:
  std::deque<std::function<void()>> errands_;
  std::deque<std::function<void()>> tasks_;
};

// Records every request that reaches the broker, and how each order was to be checked.
class FakeBroker final : public BrokerHandle {
 public:
  Result<SubmittedOrder> submit_order(const OrderTicket& ticket, Precheck precheck) override {
    orders.push_back(ticket);
    prechecks.push_back(precheck);
    return SubmittedOrder{SubmittedOrder::Key::ClientOrderId, "req-1", "placed"};
  }
  OrderCheck check_order(const OrderTicket& ticket) override {
    checked.push_back(ticket);
    return check_answer;
  }
  Result<std::string> cancel_order(const std::string& account_id, const std::string& order_id) override {
    cancels.push_back(account_id + "/" + order_id);
    requests.push_back("cancel " + cancels.back());
    return std::string("cancelled");
  }
  Result<std::string> close_position(const std::string& position_code, const std::string&) override {
    closes.push_back(position_code);
    requests.push_back("close " + position_code);
    return std::string("closed");
  }
  Result<std::vector<SymbolSuggest>> search_symbol(const std::string& query) override {
    searches.push_back(query);
    return found;
  }
  Result<void> subscribe_quotes(const std::vector<std::string>& symbols) override {
    subscribed.push_back(symbols);
    return {};
  }
  Result<Instrument> get_instrument_info(const std::string&) override { return fail(Error::http("unused")); }
  Result<void> switch_account(const std::string&) override { return fail(Error::http("unused")); }
  [[nodiscard]] std::string broker_name() const override { return "fake"; }

  OrderCheck check_answer{OrderCheck::Verdict::Accepted, {{"Margin", "100.00"}}, ""};
  std::vector<OrderTicket> orders;
  std::vector<Precheck> prechecks;
  std::vector<OrderTicket> checked;
  std::vector<std::string> cancels;
  std::vector<std::string> closes;
  std::vector<std::string> requests;  // cancels and closes, in the order they came
  std::vector<SymbolSuggest> found;
  std::vector<std::string> searches;
  std::vector<std::vector<std::string>> subscribed;
};

Account account(const char* id, bool paper) {
  Account a;
  a.id = id;
  a.paper_money = paper;
  return a;
}

Order working(const char* id, const char* side) {
  Order o;
  o.account = "10001";
  o.orderId = id;
  o.instrument = "AAPL";
  o.side = side;
  o.type = "LIMIT";
  o.quantity = 5;
  o.limitPrice = 99;
  o.status = "WORKING";
  return o;
}

Position long_aapl() {
  Position p;
  p.accountId = "10001";
  p.symbol = "AAPL";
  p.quantity = 10;
  p.positionKey = PositionKey{std::nullopt, std::string("P-1")};
  return p;
}

AppState paper_account_with_aapl() {
  AppState state;
  state.accounts = {account("10001", true), account("10002", true), account("20001", false)};
  state.current_account = state.accounts.front();
  state.positions = {long_aapl()};
  PriceQuote quote;
  quote.symbol = "AAPL";
  quote.bid = 100.10;
  quote.ask = 100.20;
  state.quotes["AAPL"] = quote;
  return state;
}

KeyChord typed(int code) {
  return KeyChord{false, code, false};
}
const KeyChord kEnter = typed('\n');
const KeyChord kEscape = typed(27);
const KeyChord kHotkeyBuy = typed('!');
const KeyChord kHotkeyClose = typed('X');

HotkeySet test_hotkeys() {
  return HotkeySet{{Hotkey{kHotkeyBuy, HotkeyAction::LimitBuy, 2, 0.05, "Shift+!"},
                    Hotkey{kHotkeyClose, HotkeyAction::ClosePosition, 0, 0, "Shift+X"}},
                   {}};
}

// The screen connected to a paper account holding AAPL, whose quote arrived `quote_age` ago.
struct Screen {
  explicit Screen(AppState state = paper_account_with_aapl(), std::chrono::seconds quote_age = {},
                  bool allow_live = false) {
    config.account.allow_live = allow_live;
    controller = std::make_unique<WatchController>(config, test_hotkeys(), host);
    controller->take(feed::Snapshot{std::move(state), broker}, Clock::now() - quote_age);
    controller->take(feed::Link{LinkState::Live, ""}, Clock::now());
  }

  void press(const KeyChord& key) { controller->press(key); }
  void type(std::string_view keys) {
    for (char c : keys) press(typed(c));
  }
  [[nodiscard]] std::string last_log() const {
    const auto& log = controller->model().log;
    return log.empty() ? "" : log.back().text;
  }
  [[nodiscard]] bool logged(const std::string& text) const {
    for (const LogEntry& entry : controller->model().log) {
      if (entry.text == text) return true;
    }
    return false;
  }
  [[nodiscard]] bool popup_open() const {
    return !std::holds_alternative<std::monostate>(controller->modal());
  }
  [[nodiscard]] bool armed() const { return controller->model().armed; }
  [[nodiscard]] bool nothing_sent() const {
    return broker->orders.empty() && broker->cancels.empty() && broker->closes.empty();
  }

  Config config;
  QueuedHost host;
  std::shared_ptr<FakeBroker> broker = std::make_shared<FakeBroker>();
  std::unique_ptr<WatchController> controller;
};

struct ArmCase {
  const char* name;
  KeyChord answer;
  bool armed;
  const char* log;
};

class ArmAnswer : public testing::TestWithParam<ArmCase> {};

// Arming asks; only y (or Y) arms. Any other answer leaves the hotkeys SAFE and says so.
TEST_P(ArmAnswer, OnlyYesArms) {
  const ArmCase& c = GetParam();
  Screen screen;
  screen.type("a");
  ASSERT_TRUE(std::holds_alternative<ConfirmModal>(screen.controller->modal()));
  EXPECT_FALSE(screen.armed());  // the question alone arms nothing
  screen.press(c.answer);
  EXPECT_FALSE(screen.popup_open());
  EXPECT_EQ(screen.armed(), c.armed);
  EXPECT_EQ(screen.last_log(), c.log);
  screen.host.settle();
  EXPECT_TRUE(screen.nothing_sent());
}

INSTANTIATE_TEST_SUITE_P(
    Keys, ArmAnswer,
    testing::Values(ArmCase{"y", typed('y'), true, "hotkeys ARMED: they send orders at once"},
                    ArmCase{"Y", typed('Y'), true, "hotkeys ARMED: they send orders at once"},
                    ArmCase{"n", typed('n'), false, "hotkeys stay SAFE"},
                    ArmCase{"Esc", kEscape, false, "hotkeys stay SAFE"},
                    ArmCase{"Enter", kEnter, false, "hotkeys stay SAFE"}),
    [](const testing::TestParamInfo<ArmCase>& info) { return info.param.name; });

// Going back to SAFE is not asked; a SAFE hotkey only shows what it would send.
TEST(WatchKeys, DisarmingIsImmediateAndSafeHotkeysSendNothing) {
  Screen screen;
  screen.type("ay");
  ASSERT_TRUE(screen.armed());
  screen.type("a");
  EXPECT_FALSE(screen.popup_open());
  EXPECT_FALSE(screen.armed());
  EXPECT_EQ(screen.last_log(), "hotkeys SAFE: they only show what they would send");

  screen.press(kHotkeyBuy);
  screen.host.settle();
  EXPECT_EQ(screen.last_log(), "SAFE hotkey Shift+! (limit_buy): would send BUY 2 AAPL LIMIT 100.25 DAY");
  EXPECT_TRUE(screen.nothing_sent());
}

// ARMED, one key press sends one order at the quote's price, and nothing more comes of it.
TEST(WatchKeys, ArmedHotkeySendsOneOrder) {
  Screen screen;
  screen.type("ay");
  screen.press(kHotkeyBuy);
  EXPECT_TRUE(screen.nothing_sent());  // it goes out on the errand thread
  screen.host.settle();
  ASSERT_EQ(screen.broker->orders.size(), 1u);
  const OrderTicket& sent = screen.broker->orders.front();
  EXPECT_EQ(sent.symbol, "AAPL");
  EXPECT_EQ(sent.side, "BUY");
  EXPECT_DOUBLE_EQ(sent.quantity, 2);
  EXPECT_EQ(sent.order_type, "LIMIT");
  EXPECT_DOUBLE_EQ(sent.limit_price.value_or(0), 100.25);
  EXPECT_EQ(screen.broker->prechecks.front(), Precheck::AsThePlatformDoes);  // unchecked by us
  EXPECT_EQ(screen.last_log(), "sent BUY 2 AAPL LIMIT 100.25 DAY");
}

// Closing the whole position takes its working closing orders with it: they are cancelled
// first, each once, then the position is closed once; an order on the position's own side stays.
TEST(WatchKeys, ClosePositionCancelsItsClosingOrdersFirst) {
  AppState state = paper_account_with_aapl();
  state.orders = {working("901", "SELL"), working("902", "BUY")};
  Screen screen(std::move(state));
  screen.type("ay");
  screen.press(kHotkeyClose);
  screen.host.settle();
  EXPECT_EQ(screen.broker->requests, (std::vector<std::string>{"cancel 10001/901", "close P-1"}));
  EXPECT_TRUE(screen.broker->orders.empty());
}

struct RefusedHotkeyCase {
  const char* name;
  std::chrono::seconds quote_age;
  bool quote;
  std::optional<LinkState> link;  // the connection's state when the key is pressed
  const char* log_prefix;
};

class RefusedHotkey : public testing::TestWithParam<RefusedHotkeyCase> {};

// An ARMED hotkey sends nothing without a fresh quote or a live connection, and says why.
TEST_P(RefusedHotkey, NothingSent) {
  const RefusedHotkeyCase& c = GetParam();
  AppState state = paper_account_with_aapl();
  if (!c.quote) state.quotes.clear();
  Screen screen(std::move(state), c.quote_age);
  screen.type("ay");
  ASSERT_TRUE(screen.armed());
  if (c.link) screen.controller->take(feed::Link{*c.link, "connection lost"}, Clock::now());
  screen.press(kHotkeyBuy);
  EXPECT_TRUE(screen.host.idle());
  screen.host.settle();
  EXPECT_TRUE(screen.nothing_sent());
  EXPECT_TRUE(screen.last_log().starts_with(c.log_prefix)) << screen.last_log();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedHotkey,
    testing::Values(RefusedHotkeyCase{"StaleQuote", std::chrono::seconds(30), true, std::nullopt,
                                      "hotkey Shift+! (limit_buy): nothing sent: "},
                    RefusedHotkeyCase{"NoQuote", std::chrono::seconds(0), false, std::nullopt,
                                      "hotkey Shift+! (limit_buy): nothing sent: "},
                    RefusedHotkeyCase{"Reconnecting", std::chrono::seconds(0), true, LinkState::Reconnecting,
                                      "trading refused: "}),
    [](const testing::TestParamInfo<RefusedHotkeyCase>& info) { return info.param.name; });

struct CancelAllCase {
  const char* name;
  KeyChord answer;
  std::vector<std::string> cancels;
};

class CancelAllAnswer : public testing::TestWithParam<CancelAllCase> {};

// `x` asks once for all working orders; a yes cancels each of them once, any other answer none.
TEST_P(CancelAllAnswer, CancelsOnlyOnYes) {
  const CancelAllCase& c = GetParam();
  AppState state = paper_account_with_aapl();
  state.orders = {working("901", "SELL"), working("902", "BUY")};
  Screen screen(std::move(state));
  screen.type("x");
  const auto* question = std::get_if<ConfirmModal>(&screen.controller->modal());
  ASSERT_NE(question, nullptr);
  EXPECT_EQ(question->question, "Cancel all 2 working orders?");
  screen.press(c.answer);
  EXPECT_FALSE(screen.popup_open());
  screen.host.settle();
  EXPECT_EQ(screen.broker->cancels, c.cancels);
  // A second y lands on the screen, not on a question: the action was carried out once.
  screen.type("y");
  screen.host.settle();
  EXPECT_EQ(screen.broker->cancels, c.cancels);
  EXPECT_TRUE(screen.broker->orders.empty());
  if (c.cancels.empty()) {
    EXPECT_TRUE(screen.logged("nothing sent"));
  }
}

INSTANTIATE_TEST_SUITE_P(Keys, CancelAllAnswer,
                         testing::Values(CancelAllCase{"y", typed('y'), {"10001/901", "10001/902"}},
                                         CancelAllCase{"n", typed('n'), {}},
                                         CancelAllCase{"Esc", kEscape, {}},
                                         CancelAllCase{"x", typed('x'), {}}),
                         [](const testing::TestParamInfo<CancelAllCase>& info) { return info.param.name; });

// The connection can go while the question is open: the yes then sends nothing and says why.
TEST(WatchKeys, CancelAfterTheConnectionWentSendsNothing) {
  AppState state = paper_account_with_aapl();
  state.orders = {working("901", "SELL")};
  Screen screen(std::move(state));
  screen.type("x");
  ASSERT_TRUE(std::holds_alternative<ConfirmModal>(screen.controller->modal()));
  screen.controller->take(feed::Link{LinkState::Reconnecting, "connection lost"}, Clock::now());
  screen.type("y");
  screen.host.settle();
  EXPECT_TRUE(screen.nothing_sent());
  EXPECT_TRUE(screen.last_log().starts_with("trading refused: ")) << screen.last_log();
}

// `c` on the orders panel asks about the selected order alone and cancels that one.
TEST(WatchKeys, CancelSelectedOrderAfterYes) {
  AppState state = paper_account_with_aapl();
  state.orders = {working("901", "SELL"), working("902", "BUY")};
  Screen screen(std::move(state));
  screen.press(typed('\t'));  // the orders panel
  screen.press(KeyChord{true, KEY_DOWN, false});
  screen.type("c");
  const auto* question = std::get_if<ConfirmModal>(&screen.controller->modal());
  ASSERT_NE(question, nullptr);
  EXPECT_TRUE(question->question.starts_with("Cancel order 902 ")) << question->question;
  screen.type("y");
  screen.host.settle();
  EXPECT_EQ(screen.broker->cancels, (std::vector<std::string>{"10001/902"}));
  EXPECT_EQ(screen.last_log(), "cancel sent for order 902");
}

struct SwitchCase {
  const char* name;
  int downs;  // from the first account in the list
  bool allow_live;
  std::vector<std::string> switched_to;
  const char* log;
};

class AccountSwitch : public testing::TestWithParam<SwitchCase> {};

// A live account is refused unless allow_live is set; the refusal keeps the connection.
TEST_P(AccountSwitch, LiveAccountRefusedUnlessAllowed) {
  const SwitchCase& c = GetParam();
  Screen screen(paper_account_with_aapl(), {}, c.allow_live);
  screen.type("A");
  ASSERT_TRUE(std::holds_alternative<AccountsModal>(screen.controller->modal()));
  for (int i = 0; i < c.downs; ++i) screen.type("j");
  screen.press(kEnter);
  EXPECT_FALSE(screen.popup_open());
  EXPECT_EQ(screen.host.switched_to, c.switched_to);
  EXPECT_EQ(screen.last_log(), c.log);
  // Moving to another account lets go of the handle: nothing is traded on the old one.
  EXPECT_EQ(screen.controller->handle() == nullptr, !c.switched_to.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AccountSwitch,
    testing::Values(SwitchCase{"LiveRefused",
                               2,
                               false,
                               {},
                               "account 20001 is live; set allow_live = true in [account] to use it"},
                    SwitchCase{"LiveAllowed", 2, true, {"20001"}, "switching to account 20001"},
                    SwitchCase{"Paper", 1, false, {"10002"}, "switching to account 10002"}),
    [](const testing::TestParamInfo<SwitchCase>& info) { return info.param.name; });

// Enter on the review sends only once the broker's check has answered, and only once.
TEST(WatchKeys, TicketSendsOnceAfterTheBrokersCheck) {
  Screen screen;
  screen.type("b");
  ASSERT_TRUE(std::holds_alternative<TicketModal>(screen.controller->modal()));
  screen.press(kEnter);  // to the review: the check is asked for
  screen.press(kEnter);  // before the check answered
  const auto* ticket = std::get_if<TicketModal>(&screen.controller->modal());
  ASSERT_NE(ticket, nullptr);
  EXPECT_EQ(ticket->ticket.problem(), "waiting for the broker's check");
  EXPECT_TRUE(screen.broker->checked.empty());  // still queued as an errand

  screen.host.settle();
  ASSERT_EQ(screen.broker->checked.size(), 1u);
  EXPECT_TRUE(screen.nothing_sent());
  for (int i = 0; i < 3; ++i) screen.press(kEnter);  // the first sends; the rest meet the closed ticket
  EXPECT_FALSE(screen.popup_open());
  screen.host.settle();
  ASSERT_EQ(screen.broker->orders.size(), 1u);
  EXPECT_EQ(screen.broker->orders.front(), screen.broker->checked.front());  // what was checked went out
  EXPECT_EQ(screen.broker->prechecks.front(), Precheck::Done);               // and is not checked again
  EXPECT_EQ(screen.last_log(), "sent BUY 1 AAPL LIMIT 100.2 DAY");
}

// A check the broker refused is shown; sending it anyway is the user's call, and logged.
TEST(WatchKeys, TicketRefusedByTheCheckIsSentOnlyOnEnter) {
  Screen screen;
  screen.broker->check_answer = OrderCheck{OrderCheck::Verdict::Refused, {}, "insufficient margin"};
  screen.type("s");
  screen.press(kEnter);
  screen.host.settle();
  const auto* ticket = std::get_if<TicketModal>(&screen.controller->modal());
  ASSERT_NE(ticket, nullptr);
  EXPECT_TRUE(ticket->ticket.check_refused());
  screen.press(kEscape);  // back to the form
  screen.press(kEscape);  // and away
  screen.host.settle();
  EXPECT_TRUE(screen.nothing_sent());

  screen.type("s");
  screen.press(kEnter);
  screen.host.settle();
  screen.press(kEnter);
  screen.host.settle();
  ASSERT_EQ(screen.broker->orders.size(), 1u);
  EXPECT_EQ(screen.broker->orders.front().side, "SELL");
  EXPECT_TRUE(screen.logged("sending although the broker's check refused it"));
}

// A ticket whose connection went away before Enter sends nothing.
TEST(WatchKeys, TicketNotSentWhenTheConnectionWentMeanwhile) {
  Screen screen;
  screen.type("b");
  screen.press(kEnter);
  screen.host.settle();
  screen.controller->take(feed::Link{LinkState::Reconnecting, "connection lost"}, Clock::now());
  screen.press(kEnter);
  screen.host.settle();
  EXPECT_TRUE(screen.nothing_sent());
  EXPECT_TRUE(screen.last_log().starts_with("trading refused: ")) << screen.last_log();
}

// Types the query "MS" into the search, whose answer will be MSFT.
void search_ms_finding_msft(Screen& screen) {
  SymbolSuggest msft;
  msft.symbol = "MSFT";
  screen.broker->found = {msft};
  screen.type("/MS");
  screen.press(kEnter);
}

// A symbol found by the search joins the watchlist and every later connection's quotes; its
// quotes are asked for once.
TEST(WatchKeys, SearchAddsTheChosenSymbolToTheWatchlist) {
  Screen screen;
  search_ms_finding_msft(screen);
  screen.host.settle();
  EXPECT_EQ(screen.broker->searches, (std::vector<std::string>{"MS"}));
  const auto* search = std::get_if<SearchModal>(&screen.controller->modal());
  ASSERT_NE(search, nullptr);
  ASSERT_EQ(search->results.size(), 1u);

  screen.press(kEnter);
  EXPECT_FALSE(screen.popup_open());
  screen.host.settle();
  EXPECT_EQ(screen.last_log(), "MSFT added to the watchlist");
  EXPECT_EQ(screen.broker->subscribed, (std::vector<std::vector<std::string>>{{"MSFT"}}));
  EXPECT_NE(std::find(screen.host.quote_symbols.begin(), screen.host.quote_symbols.end(), "MSFT"),
            screen.host.quote_symbols.end());
}

// An answer to a query the user has since changed is not shown as the answer to the new one.
TEST(WatchKeys, SearchAnswerToAnEarlierQueryIsDropped) {
  Screen screen;
  search_ms_finding_msft(screen);
  screen.type("X");  // before the answer came
  screen.host.settle();
  const auto* search = std::get_if<SearchModal>(&screen.controller->modal());
  ASSERT_NE(search, nullptr);
  EXPECT_EQ(search->query, "MSX");
  EXPECT_TRUE(search->results.empty());
}

}  // namespace
}  // namespace tollvane::cli::tui
