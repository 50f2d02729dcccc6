// locate: request, accept, decline and list short locates. The platform answers the three
// actions over the push channel with ShortLocateUpdate events; each action shows them until
// the request reaches the state the action waits for, within a fixed bound.

#include <chrono>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "commands/commands.hpp"
#include "commands/common.hpp"
#include "commands/orders.hpp"
#include "confirmation.hpp"
#include "tollvane/log.hpp"
#include "tollvane/peer_field.hpp"

namespace tollvane::cli {
namespace {

using namespace std::chrono_literals;

constexpr auto ANSWER_BOUND = 10s;

// "2026-01-02T14:30:00Z", with or without fractional seconds, as an instant; nothing for
// any other form (such an expiry is not judged here; the platform still is).
std::optional<std::chrono::sys_seconds> utc_instant(std::string_view text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (text.size() < 20 || (text[19] != 'Z' && text[19] != '.') || !text.ends_with('Z')) return std::nullopt;
  const std::string head(text.substr(0, 19));
  if (std::sscanf(head.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &year, &month, &day, &hour, &minute, &second) != 6)
    return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year{year},
                                         std::chrono::month{static_cast<unsigned>(month)},
                                         std::chrono::day{static_cast<unsigned>(day)}};
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  return std::chrono::sys_days{date} + std::chrono::hours{hour} + std::chrono::minutes{minute} +
         std::chrono::seconds{second};
}

// An offer whose expiry has passed is no offer any more, whatever state the list last had.
bool offer_expired(const ShortLocateRequest& r) {
  if (r.status != ShortLocateStatus::Quoted || !r.quote) return false;
  const auto expiry = utc_instant(r.quote->expires_at);
  return expiry && *expiry <= std::chrono::system_clock::now();
}

std::string shown_status(const ShortLocateRequest& r) {
  return offer_expired(r) ? to_string(ShortLocateStatus::Expired) : to_string(r.status);
}

Json locate_to_json(const ShortLocateRequest& r) {
  Json quote = nullptr;
  if (r.quote) {
    quote = {{"available", r.quote->available},
             {"ratePerShare", r.quote->rate_per_share},
             {"totalCost", r.quote->total_cost},
             {"expiresAt", empty_as_null(r.quote->expires_at)}};
  }
  return {{"id", r.id},
          {"symbol", r.symbol},
          {"quantity", r.quantity},
          {"destination", r.destination},
          {"status", shown_status(r)},
          {"createdAt", empty_as_null(r.created_at)},
          {"quote", quote}};
}

std::vector<std::string> locate_row(const ShortLocateRequest& r) {
  return {text::peer_field(r.id),
          text::peer_field(r.symbol),
          fmt::format("{}", r.quantity),
          r.destination.empty() ? "-" : text::peer_field(r.destination),
          shown_status(r),
          r.quote ? number_text(r.quote->rate_per_share, 4) : "-",
          r.quote ? number_text(r.quote->total_cost, 2) : "-",
          r.quote && !r.quote->expires_at.empty() ? text::peer_field(r.quote->expires_at) : "-"};
}

const std::vector<std::string> LOCATE_HEADER = {"Id",     "Symbol", "Qty",  "Destination",
                                                "Status", "Rate",   "Cost", "Expires"};

void print_update(const ShortLocateRequest& r, const GlobalOptions& options, std::ostream& out) {
  if (options.json) {
    print_json_line(locate_to_json(r), out);
  } else {
    const auto row = locate_row(r);
    out << fmt::format(
        "{}  {} {} via {}: {}{}\n", row[0], row[1], r.quantity, row[3], row[4],
        r.quote ? fmt::format(" (rate {} per share, cost {}, expires {})", row[5], row[6], row[7]) : "");
  }
  out.flush();
}

bool is_final(ShortLocateStatus status) {
  return status == ShortLocateStatus::Accepted || status == ShortLocateStatus::Declined ||
         status == ShortLocateStatus::Expired || status == ShortLocateStatus::Failed;
}

// Which updates belong to the action, and which one ends the wait.
struct Awaited {
  std::string id;      // accept/decline: the locate's id
  std::string symbol;  // request: the symbol of a new request
  std::set<std::string> known_ids;
  bool wants_quote = false;
  bool matches(const ShortLocateRequest& r) const {
    if (!id.empty()) return r.id == id;
    return r.symbol == symbol && !known_ids.contains(r.id);
  }
  bool done(const ShortLocateRequest& r) const {
    return is_final(r.status) || (wants_quote && r.status == ShortLocateStatus::Quoted);
  }
};

int show_updates(StreamStart& stream, const Awaited& awaited, const GlobalOptions& options,
                 std::ostream& out) {
  const auto deadline = Clock::now() + ANSWER_BOUND;
  bool seen = false;
  while (Clock::now() < deadline) {
    auto event = stream.events.recv_timeout(time_left(deadline));
    if (!event) {
      if (event.error() != RecvError::Disconnected) continue;
      if (auto failure = stream.end->failure()) {
        log::line("The push channel failed: {}\n", *failure);
        return 1;
      }
      break;
    }
    auto* update = std::get_if<event::ShortLocateUpdate>(&*event);
    if (update == nullptr || !awaited.matches(update->request)) continue;
    seen = true;
    print_update(update->request, options, out);
    if (awaited.done(update->request)) return 0;
  }
  log::line("{} within {} s.\n",
            seen ? "The locate did not reach its next state" : "No answer from the broker",
            std::chrono::duration_cast<std::chrono::seconds>(ANSWER_BOUND).count());
  return 1;
}

int list_locates(const AppState& state, const GlobalOptions& options, std::ostream& out) {
  if (options.json) {
    Json list = Json::array();
    for (const auto& r : state.short_locate_requests) list.push_back(locate_to_json(r));
    print_json(list, out);
    return 0;
  }
  if (state.short_locate_requests.empty()) {
    out << "No short locates.\n";
    return 0;
  }
  std::vector<std::vector<std::string>> rows;
  for (const auto& r : state.short_locate_requests) rows.push_back(locate_row(r));
  print_table(LOCATE_HEADER, rows, out);
  return 0;
}

const ShortLocateRequest* find_locate(const AppState& state, const std::string& id) {
  for (const auto& r : state.short_locate_requests) {
    if (r.id == id) return &r;
  }
  return nullptr;
}

// Whether the locate `id` names is an open offer that `action` (accept, decline) may answer;
// says why not. Nothing is sent for a locate the account does not list, one that is not an
// offer (still pending, or answered already) or an offer past its expiry.
bool is_open_offer(const AppState& state, const std::string& action, const std::string& id) {
  const std::string account = state.current_account_id().value_or("?");
  const ShortLocateRequest* r = find_locate(state, id);
  if (r == nullptr) {
    log::line("No short locate {} in account {}: nothing was sent. `tollvane-cli locate list` shows them.\n",
              text::peer_field(id), account);
    return false;
  }
  if (offer_expired(*r)) {
    log::line("The offer for short locate {} expired at {}: nothing was sent.\n", text::peer_field(id),
              text::peer_field(r->quote->expires_at));
    return false;
  }
  if (r->status == ShortLocateStatus::Pending) {
    log::line("Short locate {} has no offer to {} yet (it is Pending): nothing was sent.\n",
              text::peer_field(id), action);
    return false;
  }
  if (r->status != ShortLocateStatus::Quoted) {
    log::line("Short locate {} is no longer open (it is {}): nothing was sent.\n", text::peer_field(id),
              to_string(r->status));
    return false;
  }
  return true;
}

// Accepting an offer commits its cost: the offer is shown and the user asked, as before an
// order; --yes answers for a script. Returns the exit status when nothing may be sent.
std::optional<int> refuse_accept(const ShortLocateRequest& r, const std::string& account, bool yes) {
  log::line("Locate accept preview:\n  Account:       {}\n  Locate:        {}\n  Symbol:        {}\n",
            account, text::peer_field(r.id), text::peer_field(r.symbol));
  if (r.quote) {
    log::line(
        "  Quantity:      {}\n  Rate:          {} per share\n  Total cost:    {}\n  Expires:       {}\n",
        r.quote->available, number_text(r.quote->rate_per_share, 4), number_text(r.quote->total_cost, 2),
        r.quote->expires_at.empty() ? "-" : text::peer_field(r.quote->expires_at));
  } else {
    log::line("  Quantity:      {}\n  Rate:          - (the offer carries no figures)\n", r.quantity);
  }
  if (yes) return std::nullopt;
  if (!stdin_is_terminal()) {
    log::line(
        "Not sent: standard input is not a terminal, so there is no one to confirm; pass --yes to send.\n");
    return kUsageStatus;
  }
  switch (ask_yes_no("Accept this locate? [y/N] ")) {
    case Answer::Yes:
      return std::nullopt;
    case Answer::Interrupted:
      log::line("Interrupted: nothing was sent.\n");
      return InterruptGuard::exit_status();
    case Answer::No:
      break;
  }
  log::line("Not sent.\n");
  return 1;
}

}  // namespace

int run_locate(BrokerSession& session, const CommandArgs& args, const GlobalOptions& options,
               std::ostream& out) {
  // A back end without short locates has no list to show either (an empty one would say
  // there are none): every action fails alike, before anything is sent.
  if (auto offered = session.handle->offers_short_locates(); !offered) {
    log::line("Locate {} failed: {}\n", args.locate_action, offered.error().to_string());
    return 1;
  }
  if (args.locate_action == "list") return list_locates(session.state, options, out);

  Awaited awaited;
  if (args.locate_action == "request") {
    awaited.symbol = args.locate_symbol;
    awaited.wants_quote = true;
    for (const auto& r : session.state.short_locate_requests) awaited.known_ids.insert(r.id);
  } else {
    if (!is_open_offer(session.state, args.locate_action, args.locate_id)) return 1;
    if (args.locate_action == "accept") {
      const std::string account = session.state.current_account_id().value_or("?");
      if (auto status = refuse_accept(*find_locate(session.state, args.locate_id), account, args.locate_yes))
        return *status;
    }
    awaited.id = args.locate_id;
  }
  std::optional<StreamStart> stream = start_events(session);
  if (!stream) return 1;

  Result<void> sent = args.locate_action == "request"
                          ? session.handle->request_short_locate(args.locate_symbol, args.locate_quantity)
                      : args.locate_action == "accept" ? session.handle->accept_short_locate(args.locate_id)
                                                       : session.handle->decline_short_locate(args.locate_id);
  int status = 1;
  if (!sent) {
    log::line("Locate {} failed: {}\n", args.locate_action, sent.error().to_string());
    // The account's list showed an open offer: a refusal now means it changed since.
    if (args.locate_action != "request")
      log::line(
          "If the platform refused it, short locate {} was answered or expired since the list was read; "
          "`tollvane-cli locate list` shows its state.\n",
          text::peer_field(args.locate_id));
  } else {
    status = show_updates(*stream, awaited, options, out);
  }
  finish_events(stream, *session.handle);
  return status;
}

}  // namespace tollvane::cli
