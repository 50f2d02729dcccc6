#pragma once
// The network steps shared by the back ends' health checks: name resolution, a TCP
// connection and a TLS handshake with the certificate checks of the real connection.

#include <netdb.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tollvane/diagnose.hpp"

namespace tollvane::diagnose {

struct Endpoint {
  std::string host;
  std::uint16_t port = 0;
  bool host_is_ip_literal = false;
};

using AddressList = std::vector<std::vector<unsigned char>>;  // raw sockaddr bytes

DiagnosticStep resolve_step(const Endpoint& where, AddressList& addresses);
DiagnosticStep tcp_step(const Endpoint& where, const AddressList& addresses);
DiagnosticStep tls_step(const Endpoint& where, const AddressList& addresses);

// "host:port" with brackets around an IPv6 literal.
std::string endpoint_text(const Endpoint& where);

DiagnosticStep passed(std::string name, std::string detail);
DiagnosticStep failed(std::string name, std::string detail, std::string fix);

}  // namespace tollvane::diagnose
