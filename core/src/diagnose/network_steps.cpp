/*
 * Checks a remote endpoint in stages, name resolution, a TCP connection and a verified TLS
 * handshake, and turns each outcome into a DiagnosticStep. Resolution must run first, because it
 * fills the AddressList that both connecting steps read. Those two share no socket: each opens its
 * own through connect_any and closes it before returning. Failures come back as steps carrying a
 * reason and a suggested fix, so a caller decides from `ok` whether to go on.
 */
#include "diagnose/network_steps.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <expected>

#include <fmt/format.h>

#include "net/openssl_library.hpp"
#include "net/tcp_connect.hpp"

namespace tollvane::diagnose {
namespace {

constexpr int CONNECT_TIMEOUT_MS = 5000;
// Bounds each blocking read or write on the socket, not the handshake as a whole, which may take
// several of them.
constexpr int TLS_IO_TIMEOUT_S = 10;

const sockaddr* as_sockaddr(const std::vector<unsigned char>& bytes) {
  return reinterpret_cast<const sockaddr*>(bytes.data());
}

// The bytes must hold a complete sockaddr, since the family is read before anything else. A family
// other than IPv4 or IPv6 leaves the text at "?".
std::string address_text(const std::vector<unsigned char>& bytes) {
  char text[INET6_ADDRSTRLEN] = "?";
  const sockaddr* address = as_sockaddr(bytes);
  if (address->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
  } else if (address->sa_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
  }
  return text;
}

// A connected socket to the first address that answers within CONNECT_TIMEOUT_MS, or why
// none did.
std::expected<int, std::string> connect_any(const AddressList& addresses) {
  net::TcpConnectOptions options;
  options.timeout = std::chrono::milliseconds(CONNECT_TIMEOUT_MS);
  // The limit applies to each address separately, so a silent first address does not use up the
  // time of the next. On success the caller owns the descriptor and must close it.
  options.limit = net::TcpConnectOptions::TimeLimit::PerAddress;
  auto fd = net::tcp_connect(addresses, options);
  if (fd) return *fd;
  switch (fd.error().kind) {
    case net::TcpConnectFailure::Kind::TimedOut:
      return std::unexpected(fmt::format("no answer within {} ms", CONNECT_TIMEOUT_MS));
    case net::TcpConnectFailure::Kind::NoAddress:
      return std::unexpected(std::string("no address"));
    case net::TcpConnectFailure::Kind::Unresolved:
    case net::TcpConnectFailure::Kind::Failed:
      break;
  }
  // The detail is passed on unchanged: diagnose_ibkr searches it for "connection reset" to choose
  // its advice.
  return std::unexpected(fd.error().detail);
}

// Takes the oldest entry off OpenSSL's error queue. The queue can be empty after a failed
// handshake, for instance when a read times out, hence the general text for code 0.
std::string openssl_error_text(const net::OpenSsl& ssl) {
  unsigned long code = ssl.ERR_get_error();
  if (code == 0) return "the handshake failed";
  char text[256];
  ssl.ERR_error_string_n(code, text, sizeof text);
  return text;
}

}  // namespace

DiagnosticStep passed(std::string name, std::string detail) {
  DiagnosticStep step;
  step.name = std::move(name);
  step.ok = true;
  step.detail = std::move(detail);
  return step;
}

DiagnosticStep failed(std::string name, std::string detail, std::string fix) {
  DiagnosticStep step;
  step.name = std::move(name);
  step.ok = false;
  step.detail = std::move(detail);
  step.fix = std::move(fix);
  return step;
}

// A colon in the host marks an IPv6 literal: "::1" with port 4002 gives "[::1]:4002", while
// "localhost" gives "localhost:4002".
std::string endpoint_text(const Endpoint& where) {
  if (where.host.find(':') != std::string::npos) return fmt::format("[{}]:{}", where.host, where.port);
  return fmt::format("{}:{}", where.host, where.port);
}

DiagnosticStep resolve_step(const Endpoint& where, AddressList& addresses) {
  const char* name = "broker address resolves";
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once per type, and each copy
  // would be tried again.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(where.port);
  int status = ::getaddrinfo(where.host.c_str(), port.c_str(), &hints, &found);
  if (status != 0) {
    return failed(name, fmt::format("{}: {}", where.host, ::gai_strerror(status)),
                  "check the host name in the configuration and the machine's DNS settings");
  }
  // Copies each sockaddr, because freeaddrinfo releases the originals. Entries are appended, so
  // the caller should pass an empty list.
  for (addrinfo* each = found; each != nullptr; each = each->ai_next) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(each->ai_addr);
    addresses.emplace_back(bytes, bytes + each->ai_addrlen);
  }
  ::freeaddrinfo(found);
  if (addresses.empty()) return failed(name, where.host + ": no address", "check the host name");
  // Shows only the first address, though the connection may end up on a later one.
  return passed(name, fmt::format("{} -> {}", where.host, address_text(addresses.front())));
}

DiagnosticStep tcp_step(const Endpoint& where, const AddressList& addresses) {
  const char* name = "TCP connects";
  auto fd = connect_any(addresses);
  if (!fd) {
    return failed(name, fmt::format("{}: {}", endpoint_text(where), fd.error()),
                  "check the port, and that the broker (or gateway) runs and accepts connections from here");
  }
  ::close(*fd);
  return passed(name, endpoint_text(where));
}

DiagnosticStep tls_step(const Endpoint& where, const AddressList& addresses) {
  const char* name = "TLS verifies";
  auto connected = connect_any(addresses);
  if (!connected) return failed(name, connected.error(), "check that the broker accepts connections");
  const int fd = *connected;
  timeval timeout{TLS_IO_TIMEOUT_S, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);

  auto library = net::openssl_library();
  // This return skips the shared cleanup at the end, so it has to close the socket itself.
  if (!library) {
    ::close(fd);
    return failed(name, library.error().message, "the TLS library could not start");
  }
  const net::OpenSsl& ssl = **library;
  DiagnosticStep step;
  SSL_CTX* context = ssl.SSL_CTX_new(ssl.TLS_client_method());
  // A null context leads to a null `tls`, so the one check below covers both failures.
  SSL* tls = context != nullptr ? ssl.SSL_new(context) : nullptr;
  if (tls == nullptr) {
    step = failed(name, openssl_error_text(ssl), "the TLS library could not start");
  } else {
    // The same roots and checks as the real connection: default paths (SSL_CERT_FILE and
    // SSL_CERT_DIR included), SNI for names only, the name or the address in the certificate.
    ssl.SSL_CTX_set_default_verify_paths(context);
    // With SSL_VERIFY_PEER a certificate that fails its checks makes SSL_connect fail, so reaching
    // the success branch means that chain and name were accepted.
    ssl.SSL_set_verify(tls, SSL_VERIFY_PEER, nullptr);
    if (where.host_is_ip_literal) {
      ssl.X509_VERIFY_PARAM_set1_ip_asc(ssl.SSL_get0_param(tls), where.host.c_str());
    } else {
      // SSL_set_tlsext_host_name, then the name the certificate must carry.
      char* host = const_cast<char*>(where.host.c_str());
      // OpenSSL copies the name, so casting away const does not let it change `where`.
      ssl.SSL_ctrl(tls, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, host);
      ssl.SSL_set1_host(tls, host);
    }
    ssl.SSL_set_fd(tls, fd);
    if (ssl.SSL_connect(tls) != 1) {
      // The verify result stays X509_V_OK when the handshake broke for another reason, such as a
      // closed connection; only then does the error queue supply the text.
      long verify = ssl.SSL_get_verify_result(tls);
      std::string reason =
          verify != X509_V_OK ? ssl.X509_verify_cert_error_string(verify) : openssl_error_text(ssl);
      step =
          failed(name, reason,
                 "the broker's certificate is not trusted for this name: check the address, or install the "
                 "issuing CA (SSL_CERT_FILE names a CA file for this program)");
    } else {
      X509* certificate = ssl.SSL_get1_peer_certificate(tls);
      int days = 0, seconds = 0;
      if (certificate != nullptr &&
          ssl.ASN1_TIME_diff(&days, &seconds, nullptr, ssl.X509_get0_notAfter(certificate)) == 1) {
        step = passed(name,
                      fmt::format("{}, certificate valid for {} more days", ssl.SSL_get_version(tls), days));
        // `days` counts whole days from now to the expiry: 13 days and 20 hours gives 13 and
        // warns, 14 days and 1 hour gives 14 and does not. The step still passes either way.
        if (days < 14) step.warning = "the certificate expires soon";
      } else {
        step = passed(name, ssl.SSL_get_version(tls));
      }
      // SSL_get1_peer_certificate hands over a reference of its own, which SSL_free would not
      // release.
      if (certificate != nullptr) ssl.X509_free(certificate);
      ssl.SSL_shutdown(tls);
    }
  }
  // SSL_set_fd leaves ownership of the descriptor with the caller, so freeing `tls` does not close
  // it and the close below is still needed.
  if (tls != nullptr) ssl.SSL_free(tls);
  if (context != nullptr) ssl.SSL_CTX_free(context);
  ::close(fd);
  return step;
}

}  // namespace tollvane::diagnose
