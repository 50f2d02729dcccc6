#pragma once
// The DXtrade back end: logs in to a DXtrade web trading platform the way its browser
// client does, opens the platform's push channel, moves the session to the configured
// account and returns the connection's first snapshot with a handle for commands and a
// not yet started streamer.

#include "tollvane/broker.hpp"
#include "tollvane/config.hpp"

namespace tollvane::dxtrade {

// Blocks until the session is ready (several seconds by the protocol's pauses). Reads the
// login name and password from the credential store; refuses a live account unless the
// configuration allows it. When the push channel brought no account list, it fails with
// the cause when live accounts are allowed, and otherwise writes the cause before the
// live-account guard refuses the unknown account. A configured account the login does not
// have is warned about; the state's current account then differs from the configured id,
// which is how a caller tells that case. `options` may stop it early and ask for quotes
// as soon as the push channel can take them.
Result<BrokerSession> connect(const Config& config, const ConnectOptions& options = {});

}  // namespace tollvane::dxtrade
