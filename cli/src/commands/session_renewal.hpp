#pragma once
// Long-running commands (quotes) go on when the broker ends their session: a web session
// ends after some hours or when the platform restarts (a request answered 401 or 403, the
// push channel closed). Instead of going on with a dead session they log in again, with a
// fresh session, at most kAttempts times in a row, waiting between attempts as the live
// screen does (1 s doubling, with jitter), and say so on standard error.

#include <functional>
#include <optional>
#include <random>
#include <string_view>

#include "tollvane/broker.hpp"
#include "tollvane/config.hpp"

namespace tollvane::cli {

class SessionRenewal {
 public:
  static constexpr int kAttempts = 3;
  using Connector = std::function<Result<BrokerSession>(const Config&)>;
  // Asked between waits: true ends the renewal (the user interrupted the command).
  using Stopped = std::function<bool()>;

  SessionRenewal(const Config& config, Connector connector);

  // A new session after the old one ended for `why` (the old one's stream must already be
  // ended); nullopt when every attempt failed or `stopped` said so, after the reason was
  // written.
  std::optional<BrokerSession> renew(std::string_view why, const Stopped& stopped);

 private:
  const Config& config_;
  Connector connector_;
  std::mt19937 random_;
};

}  // namespace tollvane::cli
