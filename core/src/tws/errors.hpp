#pragma once
// Failures of the TWS client and the IB back end. Their kind names the step that failed;
// their display text keeps the "config error: " prefix these texts have always had, which
// scripts and the connect step's fixed messages rely on.

#include <string>

#include "tollvane/error.hpp"

namespace tollvane::tws {

inline Error connect_error(std::string text) {
  return Error::connect(std::move(text)).displayed_as(Error::Kind::Config);
}
inline Error timeout_error(std::string text) {
  return Error::timed_out(std::move(text)).displayed_as(Error::Kind::Config);
}
inline Error protocol_error(std::string text) {
  return Error::protocol(std::move(text)).displayed_as(Error::Kind::Config);
}
inline Error refused_error(std::string text) {
  return Error::refused(std::move(text)).displayed_as(Error::Kind::Config);
}

}  // namespace tollvane::tws
