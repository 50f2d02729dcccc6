/*
 * Declares the four trading subcommands on the CLI11 parser and ties each option to a field of the
 * caller's argument structure. Parsing fills those fields later, after this code has returned.
 * Apart from the required symbol and quantity of buy and sell, no rule between options is set
 * here; the command's own argument check has to judge the combinations.
 */
#include "commands/trading_options.hpp"

#include <string>

namespace tollvane::cli {
namespace {

// Buy and sell are both bound to the same OrderArguments, so the fields alone do not tell the
// side; that comes from the Command paired with the subcommand.
void add_order_options(CLI::App& sub, OrderArguments& args) {
  sub.add_option("SYMBOL", args.symbol, "Instrument symbol")->required();
  sub.add_option("QTY", args.quantity, "Quantity (a positive number)")->required();
  sub.add_option("--limit", args.limit, "Limit price (LIMIT; with --stop: STOP_LIMIT)")->type_name("PRICE");
  sub.add_option("--stop", args.stop, "Stop price (STOP_MARKET; with --limit: STOP_LIMIT)")
      ->type_name("PRICE");
  sub.add_option("--tif", args.tif, "Time in force: DAY (default), GTC, IOC or FOK")->type_name("TIF");
  sub.add_flag("--dry-run", args.dry_run, "Show the preview and the broker's check; send nothing");
  sub.add_flag("--yes", args.yes, "Send without asking (needed when standard input is not a terminal)");
  sub.add_option("--wait", args.wait, "Seconds to wait for the broker's acknowledgement (default 10)")
      ->type_name("SECONDS");
}

}  // namespace

// CLI11 keeps references to the bound fields, so `arguments` must stay alive and in place until
// parsing is done. The returned pairs let the caller turn the subcommand that was parsed into its
// Command; the pointers belong to `app`.
std::vector<std::pair<CLI::App*, Command>> add_trading_subcommands(CLI::App& app,
                                                                   CommandArguments& arguments) {
  std::vector<std::pair<CLI::App*, Command>> added;

  CLI::App* buy =
      app.add_subcommand("buy", "Buy: preview, confirm, send one order and wait for its acknowledgement");
  add_order_options(*buy, arguments.order);
  added.emplace_back(buy, Command::Buy);

  CLI::App* sell =
      app.add_subcommand("sell", "Sell: preview, confirm, send one order and wait for its acknowledgement");
  add_order_options(*sell, arguments.order);
  added.emplace_back(sell, Command::Sell);

  CLI::App* cancel = app.add_subcommand("cancel", "Cancel working orders by id, or all of them (--all)");
  // An alias into the caller's structure, not a copy: options bound to a local copy would dangle
  // once this function returns.
  CancelArguments& c = arguments.cancel;
  // Not marked required, because `cancel --all` names no id. Several ids may follow one another,
  // as in `cancel 11 12`.
  cancel->add_option("ORDER_ID", c.order_ids, "Order ids as `orders --ids` shows them");
  cancel->add_flag("--all", c.all, "Cancel every working order of the account");
  cancel->add_option("--symbol", c.symbol, "With --all: only the orders of this symbol")->type_name("SYMBOL");
  cancel->add_flag("--dry-run", c.dry_run, "Show the orders and the cancel requests; send nothing");
  cancel->add_flag("--yes", c.yes, "Send without asking (needed when standard input is not a terminal)");
  cancel->add_option("--wait", c.wait, "Seconds to wait for the broker's word (default 10)")
      ->type_name("SECONDS");
  added.emplace_back(cancel, Command::Cancel);

  CLI::App* close =
      app.add_subcommand("close", "Close a position (whole, --qty, --half) or all of them (--all)");
  CloseArguments& k = arguments.close;
  // Optional here for the same reason as the order ids: `close --all` has no symbol to give.
  close->add_option("SYMBOL", k.symbol, "Symbol of the position");
  close->add_flag("--all", k.all, "Cancel the account's working orders, then close every position");
  close->add_option("--qty", k.quantity, "Close this many")->type_name("N");
  close->add_flag("--half", k.half, "Close half the position (rounded down, at least 1)");
  close->add_option("--limit", k.limit, "Close with a LIMIT order at this price")->type_name("PRICE");
  close->add_flag("--dry-run", k.dry_run, "Show the preview and the broker's check; send nothing");
  close->add_flag("--yes", k.yes, "Send without asking (needed when standard input is not a terminal)");
  close->add_option("--wait", k.wait, "Seconds to wait for the broker's word (default 10)")
      ->type_name("SECONDS");
  added.emplace_back(close, Command::Close);
  return added;
}

}  // namespace tollvane::cli
