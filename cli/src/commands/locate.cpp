// locate: request, accept, decline and list short locates. The platform answers the three
// actions over the push channel with ShortLocateUpdate events; each action shows them until
// the request reaches the state the action waits for, within a fixed bound.

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "commands/commands.hpp"
#include "commands/common.hpp"
#include "tollvane/log.hpp"
#include "tollvane/peer_field.hpp"

namespace tollvane::cli {
namespace {

using namespace std::chrono_literals;

constexpr auto ANSWER_BOUND = 10s;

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
          {"status", to_string(r.status)},
          {"createdAt", empty_as_null(r.created_at)},
          {"quote", quote}};
}

std::vector<std::string> locate_row(const ShortLocateRequest& r) {
  return {text::peer_field(r.id),
          text::peer_field(r.symbol),
          fmt::format("{}", r.quantity),
          r.destination.empty() ? "-" : text::peer_field(r.destination),
          to_string(r.status),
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
  } else {
    status = show_updates(*stream, awaited, options, out);
  }
  finish_events(stream, *session.handle);
  return status;
}

}  // namespace tollvane::cli
