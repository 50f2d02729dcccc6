/*
 * Requests an account's executions and returns them as fills in time order, each joined to its
 * commission report by execution id. The two kinds of message may arrive in either order, so
 * reports without a fill are held until the fill comes. Reading runs under one overall deadline
 * until the end marker, then under a short grace period if commissions are still missing. The
 * window and the sort are applied last, because the join relies on positions in the list.
 */
#include "ibkr/executions.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <stdexcept>
#include <variant>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include "tws/errors.hpp"

namespace tollvane::ibkr {
namespace {

using namespace std::chrono_literals;
// Bounds the whole exchange up to the end marker, not each single wait, so a slow trickle of
// messages cannot extend it.
constexpr auto kAnswerBound = 30s;
// Commission reports may trail the end marker a little.
constexpr auto kCommissionGrace = 500ms;

// Reads a fixed-width field and accepts digits alone, so a sign, a blank or text that ends too
// soon gives nothing. In "20261217", position 4 with count 2 gives 12.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
  if (at + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

std::optional<std::int64_t> execution_time_ms(std::string_view text) {
  // yyyymmdd, a separator ('-' or blanks), hh:mm:ss, then perhaps a zone. Current gateways
  // write the wall-clock time of the TWS login's zone followed by that zone's id
  // ("20261217 10:30:10 America/New_York"); "yyyymmdd-hh:mm:ss" is UTC. A time without a zone
  // (older gateways) is read as UTC: the gateway's zone is not known here, and the zone of
  // this machine has nothing to do with it.
  const auto year = digits(text, 0, 4), month = digits(text, 4, 2), day = digits(text, 6, 2);
  // The length test makes the read of text[8] below valid; the date digits alone guarantee just
  // eight characters.
  if (!year || !month || !day || text.size() < 9) return std::nullopt;
  std::size_t at = 9;
  if (text[8] != '-') {
    if (text[8] != ' ') return std::nullopt;
    while (at < text.size() && text[at] == ' ') ++at;
  }
  const auto hour = digits(text, at, 2), minute = digits(text, at + 3, 2), second = digits(text, at + 6, 2);
  // The digit checks come first for a reason: once the seconds were read, the text reaches at
  // least to at + 8, so both colon reads and the substr below stay in range.
  if (!hour || !minute || !second || text[at + 2] != ':' || text[at + 5] != ':') return std::nullopt;
  std::string_view zone = text.substr(at + 8);
  while (!zone.empty() && zone.front() == ' ') zone.remove_prefix(1);
  while (!zone.empty() && zone.back() == ' ') zone.remove_suffix(1);

  const date::year_month_day ymd{date::year{*year}, date::month{static_cast<unsigned>(*month)},
                                 date::day{static_cast<unsigned>(*day)}};
  // ok() refuses impossible days such as 30 February. Second 60 is let through for a leap second
  // and counts as the first second of the next minute.
  if (!ymd.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  const auto local = date::local_days{ymd} + std::chrono::hours{*hour} + std::chrono::minutes{*minute} +
                     std::chrono::seconds{*second};
  if (zone.empty() || zone == "UTC" || zone == "GMT") {
    return std::chrono::duration_cast<std::chrono::milliseconds>(local.time_since_epoch()).count();
  }
  try {
    const auto* tz = date::locate_zone(zone);
    // When clocks go back, a wall-clock time occurs twice and the earlier instant is taken.
    // Without a choice, to_sys throws for such a time, and the fill would lose its time.
    const auto instant = tz->to_sys(local, date::choose::earliest);
    return std::chrono::duration_cast<std::chrono::milliseconds>(instant.time_since_epoch()).count();
  } catch (const std::exception&) {
    return std::nullopt;  // a zone the database does not know
  }
}

std::string execution_filter_time(std::int64_t ms) {
  const date::sys_time<std::chrono::milliseconds> instant{std::chrono::milliseconds{ms}};
  // Rounds down to a whole second, so the filter never starts after the requested moment: 1500 ms
  // gives "19700101-00:00:01". fetch_fills later applies the exact milliseconds.
  return date::format("%Y%m%d-%H:%M:%S", date::floor<std::chrono::seconds>(instant));
}

Fill fill_from_ibkr(const tws::ExecutionData& data) {
  const tws::Execution& e = data.execution;
  Fill fill;
  fill.time = execution_time_ms(e.time);
  fill.symbol = data.contract.symbol;
  // The gateway's "BOT" and "SLD" become the order words; another word is passed on unchanged.
  fill.side = e.side == "BOT" ? "BUY" : e.side == "SLD" ? "SELL" : e.side;
  fill.quantity = e.shares.to_double().value_or(0.0);
  fill.price = e.price;
  fill.account = e.acct_number;
  fill.order_id = std::to_string(e.order_id);
  fill.exec_id = e.exec_id;
  return fill;
}

Result<std::vector<Fill>> fetch_fills(tws::Client& client, const std::string& account_id,
                                      std::int64_t from_ms, std::int64_t to_ms) {
  tws::ExecutionFilter filter;
  filter.acct_code = account_id;
  // A start of zero or less sends no time filter, and the lower bound is then applied just by the
  // final erase.
  if (from_ms > 0) filter.time = execution_filter_time(from_ms);
  auto replies = client.executions(filter);
  if (!replies) return fail(replies.error().within("Failed to request executions"));

  std::vector<Fill> fills;
  std::map<std::string, std::size_t> index_of;  // exec id -> position in fills
  std::map<std::string, tws::CommissionReport> early_reports;
  // A fill counts as complete once its commission is set. A report whose amount is unset does not
  // complete it, so the grace period may then run to its end.
  auto missing_commissions = [&] {
    return std::any_of(fills.begin(), fills.end(), [](const Fill& f) { return !f.commission; });
  };
  auto apply = [&](Fill& fill, const tws::CommissionReport& report) {
    if (!tws::is_unset(report.commission_and_fees)) fill.commission = report.commission_and_fees;
    if (!report.currency.empty()) fill.commission_currency = report.currency;
  };

  const auto deadline = std::chrono::steady_clock::now() + kAnswerBound;
  std::optional<std::chrono::steady_clock::time_point> grace_until;
  while (true) {
    const auto now = std::chrono::steady_clock::now();
    const auto until = grace_until ? *grace_until : deadline;
    if (now >= until) break;
    auto item = replies->next_for(std::chrono::duration_cast<std::chrono::milliseconds>(until - now));
    // An empty error means the wait timed out. Once the end marker has arrived, a lost connection
    // is no failure, since the fills are complete and just commissions may be lacking; before it,
    // the list could be partial and an error is returned.
    if (!item) {
      if (item.error().empty()) break;  // bound reached
      if (grace_until) break;
      if (item.error().error) {
        return fail(item.error().error->within("Executions request failed"));
      }
      return fail(tws::connect_error("Executions request failed: the connection closed before its end"));
    }
    if (auto* data = std::get_if<tws::ExecutionData>(&*item)) {
      if (data->req_id != replies->request_id()) continue;
      if (!account_id.empty() && data->execution.acct_number != account_id) continue;
      if (index_of.contains(data->execution.exec_id)) continue;  // a repeated report
      Fill fill = fill_from_ibkr(*data);
      if (auto early = early_reports.find(fill.exec_id); early != early_reports.end())
        apply(fill, early->second);
      // Stores a position and not a pointer, because push_back may move the elements. It must be
      // taken before the push, while size() is still the index of the new fill.
      index_of.emplace(fill.exec_id, fills.size());
      fills.push_back(std::move(fill));
    } else if (const auto* report = std::get_if<tws::CommissionReport>(&*item)) {
      if (auto known = index_of.find(report->exec_id); known != index_of.end()) {
        apply(fills[known->second], *report);
      } else {
        early_reports.insert_or_assign(report->exec_id, *report);
      }
      if (grace_until && !missing_commissions()) break;
    } else if (std::holds_alternative<tws::ExecutionDataEnd>(*item)) {
      // With no fills nothing is missing, so an empty answer ends here without a grace wait.
      if (!missing_commissions()) break;
      grace_until = std::chrono::steady_clock::now() + kCommissionGrace;
    }
  }
  // A deadline that passes without an end marker discards what was collected, so a partial list is
  // not returned as a full one. An expired grace period is not an error.
  if (!grace_until && std::chrono::steady_clock::now() >= deadline) {
    return fail(tws::timeout_error("Executions request failed: no answer from the gateway within 30 s"));
  }

  // The window includes from_ms and excludes to_ms, so adjoining windows do not share a fill. A
  // fill whose time could not be read is kept.
  std::erase_if(fills, [&](const Fill& f) { return f.time && (*f.time < from_ms || *f.time >= to_ms); });
  // Fills without a time go last, and the stable sort keeps arrival order among equal times, which
  // are common because the gateway's times have whole seconds.
  std::stable_sort(fills.begin(), fills.end(), [](const Fill& a, const Fill& b) {
    if (a.time.has_value() != b.time.has_value()) return a.time.has_value();
    return a.time.value_or(0) < b.time.value_or(0);
  });
  return fills;
}

}  // namespace tollvane::ibkr
