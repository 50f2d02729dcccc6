#pragma once
// IbkrStreamer: the not yet started background side of an Interactive Brokers connection.
// It holds the order-update and P&L subscriptions that connect() opened; start() hands them
// to three threads that send events into one channel:
// - the position polling thread re-reads the positions every 10 s (and starts the others);
// - the order stream thread turns order messages into Orders events;
// - the P&L thread turns each P&L update into a Metrics event.
// Each thread ends when a send fails (the receiver is gone), or when the consumer stops the
// stream through the thread handle (the flag is raised and the TWS connection closed), and
// writes its exit line once; its sending end is the last thing it lets go of.

#include <memory>
#include <optional>
#include <string>

#include "ibkr/handle.hpp"
#include "ibkr/order_book.hpp"
#include "tollvane/broker.hpp"
#include "tollvane/channel.hpp"
#include "tws/subscription.hpp"

namespace tollvane::ibkr {

class IbkrStreamer final : public BrokerStreamer {
 public:
  // `pnl_account` is the account the P&L subscription was opened for; `open_orders` are the
  // orders the connection found, which the order stream starts from.
  IbkrStreamer(tws::Subscription order_updates, tws::Subscription pnl_updates, std::string pnl_account,
               std::shared_ptr<IbkrHandle> handle, ShutdownFlag shutdown, OrderBook open_orders = {});

  // Starts the threads; the returned thread is the polling thread. Never fails.
  Result<StreamStart> start() override;

 private:
  std::optional<tws::Subscription> order_updates_;
  std::optional<tws::Subscription> pnl_updates_;
  std::string pnl_account_;
  std::shared_ptr<IbkrHandle> handle_;
  ShutdownFlag shutdown_;
  OrderBook open_orders_;
};

// The order stream's loop: polls the order-update stream without blocking (100 ms sleep
// when idle) until the flag is set or a send fails. Every Orders event carries the whole
// order list of the handle's current account: the orders of `book` (those known when the
// loop starts) updated by every report since, each with its newest status.
void stream_order_updates(tws::Subscription order_updates, std::shared_ptr<IbkrHandle> handle,
                          Sender<BrokerEvent> events, ShutdownFlag shutdown, OrderBook book = {});

}  // namespace tollvane::ibkr
