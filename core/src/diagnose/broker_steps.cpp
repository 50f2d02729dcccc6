/*
 * Picks the health check that matches the configured broker type, handing it the configuration and
 * observer unchanged.
 */
#include "tollvane/diagnose.hpp"

namespace tollvane {

std::vector<DiagnosticStep> diagnose_broker(const Config& config, const StepObserver& on_step) {
  switch (config.broker.broker_type) {
    case BrokerType::Ibkr:
      return diagnose_ibkr(config, on_step);
    case BrokerType::DxTrade:
      break;
  }
  return diagnose_dxtrade(config, on_step);
}

}  // namespace tollvane
