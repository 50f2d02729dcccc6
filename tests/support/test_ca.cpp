/*
 * Creates a certificate authority with OpenSSL and issues server certificates from it. The
 * constructor makes a temporary directory, signs its own root certificate and writes it there;
 * issue_server_cert then signs with the key and certificate kept in the object. Every file lives
 * in that one directory, which the destructor deletes, so the paths in a ServerIdentity are usable
 * only while the TestCa exists.
 */
#include "test_ca.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace tollvane::test {
namespace {

EVP_PKEY* new_key() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) throw std::runtime_error("EVP_EC_gen failed");
  return key;
}

// `value` uses OpenSSL's configuration syntax. The context supplies the certificates that some
// values are computed from: "hash" needs the public key already set in `cert`, and "keyid" needs
// the subject key identifier already present in `issuer`.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  if (extension == nullptr) throw std::runtime_error("bad certificate extension: " + value);
  // X509_add_ext stores a copy, so the extension is still ours to free; -1 appends it.
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

X509* new_cert(EVP_PKEY* key, const std::string& common_name, long serial) {
  X509* cert = X509_new();
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Valid from one hour ago, so a slightly slow clock still accepts it, until seven days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7L * 24 * 3600);
  X509_set_pubkey(cert, key);
  // This is the certificate's own name object, so adding an entry changes the certificate
  // directly.
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
  return cert;
}

// Writes the certificate when `cert` is given and otherwise the private key, unencrypted.
void write_pem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) throw std::runtime_error("cannot write " + path);
  bool ok = cert != nullptr ? PEM_write_X509(file, cert) == 1
                            : PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(file);
  if (!ok) throw std::runtime_error("cannot write PEM " + path);
}

}  // namespace

TestCa::TestCa() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tollvane-ca-XXXXXX").string();
  // mkdtemp replaces the X's in `pattern` itself, which is then the real path.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  directory_ = pattern;
  auto* key = new_key();
  X509* cert = new_cert(key, "tollvane test CA", 1);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  add_extension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(cert, cert, NID_subject_key_identifier, "hash");
  // The signature covers the extensions, so signing has to follow the last of them.
  if (X509_sign(cert, key, EVP_sha256()) == 0) throw std::runtime_error("signing the CA failed");
  ca_file_ = directory_ + "/ca.pem";
  write_pem(ca_file_, cert, nullptr);
  ca_key_ = key;
  ca_cert_ = cert;
}

TestCa::~TestCa() {
  EVP_PKEY_free(static_cast<EVP_PKEY*>(ca_key_));
  X509_free(static_cast<X509*>(ca_cert_));
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(directory_, ignored);
}

ServerIdentity TestCa::issue_server_cert(const std::vector<std::string>& dns_names,
                                         const std::vector<std::string>& ip_addresses) {
  auto* ca_cert = static_cast<X509*>(ca_cert_);
  ++issued_;
  EVP_PKEY* key = new_key();
  // The first certificate gets serial 101, the next 102, so none repeats another or the CA's 1.
  X509* cert = new_cert(key, dns_names.empty() ? "tollvane test server" : dns_names.front(), 100 + issued_);
  X509_set_issuer_name(cert, X509_get_subject_name(ca_cert));
  std::string names;
  for (const auto& name : dns_names) names += (names.empty() ? "DNS:" : ",DNS:") + name;
  for (const auto& address : ip_addresses) names += (names.empty() ? "IP:" : ",IP:") + address;
  add_extension(cert, ca_cert, NID_subject_alt_name, names);
  add_extension(cert, ca_cert, NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert, ca_cert, NID_key_usage, "critical,digitalSignature");
  add_extension(cert, ca_cert, NID_ext_key_usage, "serverAuth");
  add_extension(cert, ca_cert, NID_authority_key_identifier, "keyid");
  if (X509_sign(cert, static_cast<EVP_PKEY*>(ca_key_), EVP_sha256()) == 0) {
    throw std::runtime_error("signing a server certificate failed");
  }
  ServerIdentity identity;
  identity.cert_file = directory_ + "/server" + std::to_string(issued_) + ".pem";
  identity.key_file = directory_ + "/server" + std::to_string(issued_) + ".key";
  write_pem(identity.cert_file, cert, nullptr);
  write_pem(identity.key_file, nullptr, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  return identity;
}

}  // namespace tollvane::test
