#pragma once
// wslay, loaded when the first WebSocket connects rather than when the program starts
// (only the DXtrade back end speaks WebSocket), as OpenSSL and libcurl are.

#include <wslay/wslay.h>

#include <expected>
#include <string>

#include "tollvane/error.hpp"

// X(name) for each wslay function this program calls.
// clang-format off
#define TOLLVANE_WSLAY_FUNCTIONS(X)                                                                 \
  X(wslay_event_context_client_init) X(wslay_event_context_free)                                    \
  X(wslay_event_config_set_max_recv_msg_length) X(wslay_event_set_error) X(wslay_event_want_write)  \
  X(wslay_event_send) X(wslay_event_recv) X(wslay_event_queue_msg) X(wslay_event_queue_close)       \
  X(wslay_event_shutdown_read) X(wslay_event_get_read_enabled) X(wslay_event_get_close_sent)        \
  X(wslay_event_get_status_code_sent)
// clang-format on

namespace tollvane::net {

// The wslay functions this program calls, each under its own name.
struct Wslay {
#define TOLLVANE_WSLAY_MEMBER(name) decltype(&::name) name = nullptr;
  TOLLVANE_WSLAY_FUNCTIONS(TOLLVANE_WSLAY_MEMBER)
#undef TOLLVANE_WSLAY_MEMBER
};

// The library, loaded on the first call (from any thread, once); later calls give the same
// answer. An error names the library and what the loader said.
Result<const Wslay*> wslay_library();

}  // namespace tollvane::net
