#pragma once
// The live screen's trading: arming the hotkeys, a hotkey's order with its quote checks,
// the ticket's check and send, cancelling the selected order, a symbol's orders or all of
// them (each after a yes), and the account switch with its refusal of a live account. It
// works on the screen's model and pop-up and reaches the broker only through the errands
// of its host, so a test drives it with a fake handle and runs the errands itself.
//
// An order is sent at most once per confirmed action and only after the trade gate; a
// failure is reported, never retried (the order may be live anyway).

#include <memory>
#include <string>
#include <vector>

#include "tollvane/broker.hpp"
#include "tollvane/config.hpp"
#include "tui/hotkeys.hpp"
#include "tui/modal.hpp"
#include "tui/order_rules.hpp"
#include "tui/watch_host.hpp"
#include "tui/watch_model.hpp"

namespace tollvane::cli::tui {

class Trading {
 public:
  // `handle` is the screen's current broker handle (none while no connection is up); the
  // switch of an account lets go of it.
  Trading(const Config& config, WatchModel& model, Modal& modal, std::shared_ptr<BrokerHandle>& handle,
          WatchHost& host);

  // Disarms at once; arming asks first (the answer comes back as confirmed::ArmHotkeys).
  void ask_arm();
  void arm();
  // Opens the ticket for the selected symbol, its limit at the ask for a buy, the bid for a sell.
  void open_ticket(const std::string& side);
  // The broker's check of the ticket's order, on the errand thread; its answer goes to the
  // ticket if the ticket still shows that order.
  void check_ticket(const OrderIntent& order);
  // The ticket's order, checked by the broker and confirmed on the review.
  void send_ticket(const OrderIntent& order, bool check_refused);
  void press_hotkey(const Hotkey& hotkey);
  // `c`: the selected order on the orders panel, else the selected symbol's orders; asks first.
  void ask_cancel_selected();
  // `x`: every working order; asks first.
  void ask_cancel_all();
  // After a yes: sends the cancel of each of `orders` once, if trading is still possible.
  void cancel(std::vector<Order> orders);
  void switch_to(const Account& account);

 private:
  // Whether the broker's check of an order has already been shown (the ticket's review).
  enum class Checked { No, Yes };

  static OrderTicket order_ticket(const OrderIntent& order);
  static Result<std::string> reply_of(Result<SubmittedOrder> sent);
  bool check_gate();
  void send_order(const OrderIntent& order, Checked checked = Checked::No);
  void place_now(BrokerHandle& handle, const OrderIntent& order, Checked checked = Checked::No);
  void close_with_orders(const OrderIntent& close, std::vector<Order> closing);
  std::string cancel_id(const Order& order) const;
  void cancel_now(BrokerHandle& handle, const Order& order);
  void say_entered_in_tws(const Order& order);
  bool say_if_uncancellable(const Order& order);
  void ask_cancel_symbol();

  const Config& config_;
  WatchModel& model_;
  Modal& modal_;
  std::shared_ptr<BrokerHandle>& handle_;
  WatchHost& host_;
};

}  // namespace tollvane::cli::tui
