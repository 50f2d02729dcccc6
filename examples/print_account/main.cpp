// Connects with a configuration file (the default one without an argument) and prints the
// account state of the connection's first snapshot.
#include <cstdio>
#include <optional>

#include <tollvane/config.hpp>
#include <tollvane/dxtrade.hpp>
#include <tollvane/ibkr.hpp>

int main(int argc, char** argv) {
  using namespace tollvane;
  auto config = Config::load(argc > 1 ? std::optional<std::filesystem::path>(argv[1]) : std::nullopt);
  if (!config) return std::fprintf(stderr, "config: %s\n", config.error().to_string().c_str()), 1;
  auto session =
      config->broker.broker_type == BrokerType::Ibkr ? ibkr::connect(*config) : dxtrade::connect(*config);
  if (!session) return std::fprintf(stderr, "connect: %s\n", session.error().to_string().c_str()), 1;
  const AppState& state = session->state;
  std::printf("%s, account %s\n", state.connection_status.c_str(),
              state.current_account_id().value_or("-").c_str());
  if (state.metrics) std::printf("equity %.2f\n", state.metrics->equity.value_or(0.0));
  std::printf("%zu positions, %zu orders\n", state.positions.size(), state.orders.size());
  session->handle->disconnect();
  return 0;
}
