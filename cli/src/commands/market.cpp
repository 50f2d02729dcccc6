// search, instrument and quotes: symbol suggestions as a table, one instrument's fields as
// a block, and a live quote stream with one aligned line per update that logs in again
// (connects again) when its session or connection ends.

#include <csignal>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "commands/commands.hpp"
#include "commands/common.hpp"
#include "interrupt_scope.hpp"
#include "tollvane/log.hpp"
#include "tollvane/peer_field.hpp"

namespace tollvane::cli {
namespace {

// A text field of the broker's answer as the table or block shows it (escaped, bounded).
std::string text_or(const std::optional<std::string>& value, const char* fallback = "-") {
  return value ? text::peer_field(*value) : fallback;
}

Json suggest_to_json(const SymbolSuggest& s) {
  return {{"symbol", json_or_null(s.symbol)},     {"description", json_or_null(s.description)},
          {"type", json_or_null(s.type)},         {"id", json_or_null(s.id)},
          {"exchange", json_or_null(s.exchange)}, {"tickSize", json_or_null(s.tick_size)}};
}

Json instrument_to_json(const Instrument& i) {
  Json fields = Json::object();
  if (i.additionalFields) {
    for (const auto& [key, value] : *i.additionalFields) fields[key] = value;
  }
  return {{"id", json_or_null(i.id)},
          {"symbol", json_or_null(i.symbol)},
          {"description", json_or_null(i.description)},
          {"type", json_or_null(i.type)},
          {"subtype", json_or_null(i.subtype)},
          {"currency", json_or_null(i.currency)},
          {"precision", json_or_null(i.precision)},
          {"priceIncrement", json_or_null(i.priceIncrement)},
          {"quantityIncrement", json_or_null(i.quantityIncrement)},
          {"lotSize", json_or_null(i.lotSize)},
          {"multiplier", json_or_null(i.multiplier)},
          {"open", json_or_null(i.open)},
          {"tradingHours", json_or_null(i.tradingHours)},
          {"additionalFields", fields}};
}

// ---- quotes ------------------------------------------------------------------------------

// Delayed quotes (IB without a live market-data subscription) are marked as such.
bool quote_is_delayed(const PriceQuote& quote) {
  return quote.delayed;
}

// The sizes beside bid, ask and last; "-" when the broker sent none.
std::optional<double> bid_size(const PriceQuote& quote) {
  return quote.bid_size;
}
std::optional<double> ask_size(const PriceQuote& quote) {
  return quote.ask_size;
}
std::optional<double> last_size(const PriceQuote& quote) {
  return quote.last_size;
}

std::string price_and_size(const std::optional<double>& price, const std::optional<double>& size) {
  return fmt::format("{} × {}", number_text(price, 2), plain_number_text(size));
}

constexpr auto POLL_PERIOD = std::chrono::milliseconds(200);

// How long a symbol may go without a quote before the stream says so. Tests may shorten it
// (never lengthen it) with TOLLVANE_TEST_QUOTE_QUIET_MS.
constexpr auto QUIET_PERIOD = std::chrono::milliseconds(10'000);

std::chrono::milliseconds quiet_period() {
  const char* value = std::getenv("TOLLVANE_TEST_QUOTE_QUIET_MS");
  if (value == nullptr) return QUIET_PERIOD;
  std::string_view text(value);
  long long milliseconds = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), milliseconds);
  if (error != std::errc{} || end != text.data() + text.size() || milliseconds <= 0) return QUIET_PERIOD;
  return std::min(QUIET_PERIOD, std::chrono::milliseconds(milliseconds));
}

// A stream that hears nothing says so once per symbol and quiet spell, on standard error,
// and keeps waiting: a closed market and a missing data subscription look alike from here.
class QuietWatch {
 public:
  QuietWatch(const std::set<std::string>& symbols, std::chrono::milliseconds period) : period_(period) {
    for (const std::string& symbol : symbols) last_heard_[symbol] = Clock::now();
  }
  void restart() {
    for (auto& [symbol, when] : last_heard_) when = Clock::now();
  }
  void heard(const std::string& symbol) {
    last_heard_[symbol] = Clock::now();
    told_.erase(symbol);
  }
  void tell_the_quiet() {
    const auto now = Clock::now();
    for (const auto& [symbol, when] : last_heard_) {
      if (now - when < period_ || told_.contains(symbol)) continue;
      told_.insert(symbol);
      log::line("no quote for {} for {} s: market closed or no data?\n", text::peer_field(symbol),
                plain_number_text(static_cast<double>(period_.count()) / 1000.0));
    }
  }

 private:
  std::chrono::milliseconds period_;
  std::map<std::string, Clock::time_point> last_heard_;
  std::set<std::string> told_;
};

// Widths of the quote line; long values push the rest of the line right.
void print_quote_line(const PriceQuote& quote, std::ostream& out) {
  std::int64_t when = quote.timestamp.value_or(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   std::chrono::system_clock::now().time_since_epoch())
                                                   .count());
  out << fmt::format("{:<19}  {:<8}  {:>16}  {:>16}  {:>16}{}\n", local_time_text(when),
                     text::peer_field(quote.symbol), price_and_size(quote.bid, bid_size(quote)),
                     price_and_size(quote.ask, ask_size(quote)), price_and_size(quote.last, last_size(quote)),
                     quote_is_delayed(quote) ? "  (delayed)" : "");
  out.flush();
}

void print_quote_json(const PriceQuote& quote, std::ostream& out) {
  print_json_line({{"time", json_or_null(quote.timestamp)},
                   {"symbol", quote.symbol},
                   {"bid", json_or_null(quote.bid)},
                   {"bidSize", json_or_null(bid_size(quote))},
                   {"ask", json_or_null(quote.ask)},
                   {"askSize", json_or_null(ask_size(quote))},
                   {"last", json_or_null(quote.last)},
                   {"lastSize", json_or_null(last_size(quote))},
                   {"delayed", quote_is_delayed(quote)}},
                  out);
  out.flush();
}

// What the broker says about its own link to its servers, on standard error: the quotes
// stop while it is down.
void report_connectivity(const event::Connectivity& news) {
  if (!news.up) {
    log::line("Quotes paused: {} (code {})\n", news.text, news.code);
  } else if (news.requested_again) {
    log::line("Quotes resumed: {} (code {}); quotes requested again\n", news.text, news.code);
  } else {
    log::line("Quotes resumed: {} (code {})\n", news.text, news.code);
  }
}

// The session's event stream with the symbols subscribed; nullopt after the reason was written.
std::optional<StreamStart> start_quote_stream(BrokerSession& session,
                                              const std::vector<std::string>& symbols) {
  std::optional<StreamStart> stream = start_events(session);
  if (!stream) return std::nullopt;
  if (auto subscribed = session.handle->subscribe_quotes(symbols); !subscribed) {
    log::line("Quote subscription failed: {}\n", subscribed.error().to_string());
    finish_events(stream, *session.handle);
    return std::nullopt;
  }
  return stream;
}

}  // namespace

int run_search(BrokerSession& session, const CommandArgs& args, const GlobalOptions& options,
               std::ostream& out) {
  auto found = session.handle->search_symbol(args.text);
  if (!found) {
    log::line("Search failed: {}\n", found.error().to_string());
    return 1;
  }
  if (options.json) {
    Json list = Json::array();
    for (const SymbolSuggest& s : *found) list.push_back(suggest_to_json(s));
    print_json(list, out);
    return 0;
  }
  if (found->empty()) {
    out << "No matches.\n";
    return 0;
  }
  std::vector<std::vector<std::string>> rows;
  for (const SymbolSuggest& s : *found) {
    rows.push_back({text_or(s.symbol, "?"), text_or(s.description), text_or(s.type), text_or(s.id)});
  }
  print_table({"Symbol", "Description", "Type", "Id"}, rows, out);
  return 0;
}

int run_instrument(BrokerSession& session, const CommandArgs& args, const GlobalOptions& options,
                   std::ostream& out) {
  auto instrument = session.handle->get_instrument_info(args.text);
  if (!instrument) {
    if (is_unreadable_answer(instrument.error())) {
      log::line("The broker's answer about instrument {} could not be read: {}\n", args.text,
                instrument.error().to_string());
    } else {
      log::line("Instrument {} not found: {}\n", args.text, instrument.error().to_string());
    }
    return 1;
  }
  if (options.json) {
    print_json(instrument_to_json(*instrument), out);
    return 0;
  }
  const Instrument& i = *instrument;
  std::vector<std::pair<std::string, std::string>> fields = {
      {"Symbol", text_or(i.symbol, "?")},
      {"Description", text_or(i.description)},
      {"Type", text_or(i.type) + (i.subtype ? " / " + text::peer_field(*i.subtype) : "")},
      {"Id", text_or(i.id)},
      {"Currency", text_or(i.currency)},
      {"Tick size", plain_number_text(i.priceIncrement)},
      {"Lot size", plain_number_text(i.lotSize)},
      {"Qty step", plain_number_text(i.quantityIncrement)},
      {"Multiplier", plain_number_text(i.multiplier)},
      {"Open", i.open ? (*i.open ? "yes" : "no") : "-"},
      {"Hours", text_or(i.tradingHours)},
  };
  if (i.additionalFields) {
    for (const auto& [key, value] : *i.additionalFields)
      fields.emplace_back(text::peer_field(key), text::peer_field(value));
  }
  std::size_t width = 0;
  for (const auto& field : fields) width = std::max(width, field.first.size());
  out << fmt::format("=== {} ===\n", i.symbol ? text::peer_field(*i.symbol) : text::peer_field(args.text));
  for (const auto& [name, value] : fields) out << fmt::format("{:<{}}  {}\n", name + ":", width + 1, value);
  return 0;
}

int run_quotes(BrokerSession& session, const CommandArgs& args, const GlobalOptions& options,
               std::ostream& out, SessionRenewal& renewal) {
  // A symbol the broker does not know is named before anything is subscribed.
  for (const std::string& symbol : args.symbols) {
    if (auto known = session.handle->get_instrument_info(symbol); !known) {
      if (is_unreadable_answer(known.error())) {
        log::line("The broker's answer about symbol {} could not be read: {}\n", symbol,
                  known.error().to_string());
      } else {
        log::line("Unknown symbol {}: {}\n", symbol, known.error().to_string());
      }
      return 1;
    }
  }
  // Ctrl-C ends the stream like a count does: the loop notices within its poll period.
  InterruptScope interrupts({SIGINT, SIGTERM});
  const auto interrupted = [] { return InterruptScope::fired(); };
  std::optional<StreamStart> stream = start_quote_stream(session, args.symbols);
  if (!stream) return 1;

  const std::set<std::string> wanted(args.symbols.begin(), args.symbols.end());
  const std::optional<Clock::time_point> deadline =
      args.seconds ? std::optional(Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                      std::chrono::duration<double>(*args.seconds)))
                   : std::nullopt;
  const auto finished = [&] { return interrupted() || (deadline && Clock::now() >= *deadline); };
  std::int64_t printed = 0;
  int status = 0;
  QuietWatch quiet(wanted, quiet_period());
  while (!interrupted() && (!args.count || printed < *args.count)) {
    quiet.tell_the_quiet();
    auto wait = POLL_PERIOD;
    if (deadline) {
      if (Clock::now() >= *deadline) break;
      wait = std::min(wait, time_left(*deadline));
    }
    // The handle is asked on every turn: quotes may still flow on a session the broker ended.
    std::expected<BrokerEvent, RecvError> event = std::unexpected(RecvError::Disconnected);
    if (session.handle->is_connected()) event = stream->events.recv_timeout(wait);
    if (!event) {
      if (event.error() != RecvError::Disconnected) continue;
      // A dead session is never used on: a new login takes its place, or the command ends.
      std::string why = session.handle->session_end().value_or("the broker closed the quote stream");
      if (auto failure = stream->end->failure()) why = "the quote stream failed: " + *failure;
      finish_events(stream, *session.handle);
      auto renewed = renewal.renew(why, finished);
      if (!renewed) {
        if (!finished()) status = 1;
        break;
      }
      session = std::move(*renewed);
      stream = start_quote_stream(session, args.symbols);
      if (!stream) {
        status = 1;
        break;
      }
      quiet.restart();
      continue;
    }
    if (const auto* news = std::get_if<event::Connectivity>(&*event)) report_connectivity(*news);
    const auto* quote = std::get_if<event::Quote>(&*event);
    if (quote == nullptr || !wanted.contains(quote->quote.symbol)) continue;
    quiet.heard(quote->quote.symbol);
    if (options.json) {
      print_quote_json(quote->quote, out);
    } else {
      print_quote_line(quote->quote, out);
    }
    ++printed;
  }
  finish_events(stream, *session.handle);
  return status;
}

}  // namespace tollvane::cli
