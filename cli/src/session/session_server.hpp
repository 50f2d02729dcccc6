#pragma once
// The session process: one logged-in connection to the configured broker, kept current from
// its event stream (and connected again with backoff when it drops), and a Unix socket on
// which commands of the same user ask for reports drawn from it.

#include <string>
#include <string_view>

#include "session/session_paths.hpp"
#include "tollvane/config.hpp"

namespace tollvane::cli::session {

// Where the session says that it is ready, or why it is not.
class Readiness {
 public:
  virtual ~Readiness() = default;
  virtual void ready(std::string_view description) = 0;
  virtual void failed(std::string_view message) = 0;
};

// Runs the session until it is stopped (a stop request, SIGTERM, SIGINT), its idle limit
// passes or its first connection fails; returns the exit status.
int run_session_server(const Config& config, const SessionPaths& paths, Readiness& readiness);

}  // namespace tollvane::cli::session
