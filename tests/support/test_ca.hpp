#pragma once
// A throw-away certificate authority for TLS tests: a CA certificate and server
// certificates for chosen host names and addresses, written as PEM files into a temporary
// directory that is removed again. Point SSL_CERT_FILE at ca_file() (ScopedEnv, scoped_env.hpp)
// so that the client trusts it, as a user with a private CA would.

#include <string>
#include <vector>

namespace tollvane::test {

struct ServerIdentity {
  std::string cert_file;
  std::string key_file;
};

class TestCa {
 public:
  TestCa();  // throws std::runtime_error when OpenSSL refuses
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  [[nodiscard]] const std::string& ca_file() const { return ca_file_; }
  [[nodiscard]] const std::string& directory() const { return directory_; }

  // A server certificate signed by this CA whose subjectAltName lists `dns_names` and
  // `ip_addresses` (textual IPv4 or IPv6).
  ServerIdentity issue_server_cert(const std::vector<std::string>& dns_names,
                                   const std::vector<std::string>& ip_addresses);

 private:
  std::string directory_;
  std::string ca_file_;
  void* ca_key_ = nullptr;   // EVP_PKEY*
  void* ca_cert_ = nullptr;  // X509*
  int issued_ = 0;
};

}  // namespace tollvane::test
