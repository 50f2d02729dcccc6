/*
 * Routes an account state to one of the report writers, as a JSON document or as text. Callers can
 * ask is_report first, because write_report leaves the stream untouched for a command that is not
 * a report.
 */
#include "report_output.hpp"

#include "json_output.hpp"
#include "reports.hpp"

namespace tollvane::cli {

bool is_report(Command command) {
  return command == Command::Status || command == Command::Positions || command == Command::Orders ||
         command == Command::Accounts;
}

void write_report(const ReportChoice& choice, const AppState& state, std::ostream& out) {
  switch (choice.command) {
    case Command::Status:
      choice.json ? write_json(status_json(state), out) : print_status(state, out);
      break;
    case Command::Positions:
      choice.json ? write_json(positions_json(state), out) : print_positions(state, out);
      break;
    // JSON is tested first: with both json and ids set, the ids, all and account_column choices
    // have no effect.
    case Command::Orders:
      choice.json ? write_json(orders_json(state), out)
      : choice.ids
          ? print_order_ids(state, out,
                            OrderIdsView{.all_states = choice.all, .account_column = choice.account_column})
          : print_orders(state, out);
      break;
    case Command::Accounts:
      choice.json ? write_json(accounts_json(state), out) : print_accounts(state, out);
      break;
    default:
      break;
  }
}

}  // namespace tollvane::cli
