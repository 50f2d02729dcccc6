#include "tollvane/broker_rules.hpp"
#include "tollvane/dxtrade.hpp"
#include "tollvane/ibkr.hpp"

namespace tollvane {

BrokerConnector broker_connector(const Config& config) {
  switch (config.broker.broker_type) {
    case BrokerType::Ibkr:
      // IB's connect has no early stop and subscribes no quotes of its own.
      return [connect = ibkr::reconnecting_connector()](const Config& chosen, const ConnectOptions&) {
        return connect(chosen);
      };
    case BrokerType::DxTrade:
      break;
  }
  return
      [](const Config& chosen, const ConnectOptions& options) { return dxtrade::connect(chosen, options); };
}

}  // namespace tollvane
