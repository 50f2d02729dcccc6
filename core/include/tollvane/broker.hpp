#pragma once
// The seam between the broker-neutral core and the back ends: the events every reader
// produces, the command interface of a connected broker, the one-shot streamer, and the
// session that a connector's connect() returns.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tollvane/channel.hpp"
#include "tollvane/error.hpp"
#include "tollvane/events.hpp"
#include "tollvane/state.hpp"
#include "tollvane/types.hpp"

namespace tollvane {


// Commands to a connected broker. Implementations are safe to share between threads.
class BrokerHandle {
 public:
  virtual ~BrokerHandle() = default;

  virtual Result<std::string> place_order(const std::string& symbol, const std::string& side, double quantity,
                                          const std::string& order_type, std::optional<double> limit_price,
                                          std::optional<double> stop_price, const std::string& time_in_force,
                                          const std::optional<std::string>& position_effect,
                                          const std::optional<std::string>& instrument_id) = 0;
  virtual Result<std::string> cancel_order(const std::string& account_id, const std::string& order_id) = 0;
  virtual Result<std::string> close_position(const std::string& position_code, const std::string& symbol) = 0;
  virtual Result<std::vector<SymbolSuggest>> search_symbol(const std::string& query) = 0;
  virtual Result<Instrument> get_instrument_info(const std::string& symbol) = 0;
  virtual Result<void> switch_account(const std::string& account_id) = 0;
  virtual Result<void> subscribe_quotes(const std::vector<std::string>& symbols);
  virtual Result<std::vector<Position>> get_positions();
  virtual Result<std::vector<Order>> get_orders();
  [[nodiscard]] virtual std::string broker_name() const = 0;
  virtual Result<void> request_order_history(std::int64_t from_ms, std::int64_t to_ms);
  virtual Result<void> request_short_locate(const std::string& symbol, std::int64_t quantity);
  virtual Result<void> accept_short_locate(const std::string& locate_id);
  virtual Result<void> decline_short_locate(const std::string& locate_id);
  virtual void disconnect();
  // False once the connection to the broker is known to be gone (a back end whose event
  // stream ends with its connection may always answer true).
  [[nodiscard]] virtual bool is_connected() const { return true; }
};

struct StreamStart {
  Receiver<BrokerEvent> events;
  ReaderThread thread;
};

// One-shot starter of a back end's background reader(s).
class BrokerStreamer {
 public:
  virtual ~BrokerStreamer() = default;
  // Starts the reader; call at most once. Dropping the returned receiver makes the
  // next send fail, which ends the reader threads.
  virtual Result<StreamStart> start() = 0;
};

struct BrokerSession {
  AppState state;
  std::shared_ptr<BrokerHandle> handle;
  std::unique_ptr<BrokerStreamer> streamer;
};

}  // namespace tollvane
