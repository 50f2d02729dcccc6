#pragma once
// OpenSSL (libssl and libcrypto 3), loaded when the program first needs TLS or the
// WebSocket handshake's digest rather than when it starts. Only the DXtrade back end and the network checks
// use it; every other command (--version, the IB back end, the local ones) is spared the
// cost of loading and relocating the two libraries. libcurl, loaded for the same back end,
// depends on the same libraries, so the process holds one copy of OpenSSL either way.
//
// The headers are included for their types and constants; every function is called
// through the table below. Where OpenSSL's API is a macro over a function, callers spell
// out that function (SSL_CTX_set_min_proto_version is SSL_CTX_ctrl, BIO_set_retry_read is
// BIO_set_flags, ...).

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <expected>
#include <string>

#include "tollvane/error.hpp"

// X(name) for each OpenSSL function this program calls.
// clang-format off
#define TOLLVANE_OPENSSL_FUNCTIONS(X)                                                               \
  /* TLS connections */                                                                             \
  X(TLS_client_method) X(SSL_CTX_new) X(SSL_CTX_free) X(SSL_CTX_ctrl)                               \
  X(SSL_CTX_set_default_verify_paths) X(SSL_CTX_set_verify) X(SSL_new) X(SSL_free) X(SSL_ctrl)      \
  X(SSL_set_bio) X(SSL_set_fd) X(SSL_get0_param) X(SSL_set1_host) X(SSL_set_verify) X(SSL_connect)  \
  X(SSL_get_verify_result) X(SSL_read_ex) X(SSL_write_ex) X(SSL_get_error) X(SSL_shutdown)          \
  X(SSL_get_version) X(SSL_get1_peer_certificate)                                                   \
  /* the error queue */                                                                             \
  X(ERR_get_error) X(ERR_clear_error) X(ERR_reason_error_string) X(ERR_error_string_n)              \
  /* the socket BIO */                                                                              \
  X(BIO_new) X(BIO_free) X(BIO_get_data) X(BIO_set_data) X(BIO_set_init) X(BIO_set_flags)           \
  X(BIO_clear_flags) X(BIO_get_new_index) X(BIO_meth_new) X(BIO_meth_set_write_ex)                  \
  X(BIO_meth_set_read_ex) X(BIO_meth_set_ctrl) X(BIO_meth_set_create) X(BIO_meth_set_destroy)       \
  /* certificates */                                                                                \
  X(X509_VERIFY_PARAM_set1_ip_asc) X(X509_verify_cert_error_string) X(X509_get0_notAfter)           \
  X(X509_free) X(ASN1_TIME_diff)                                                                    \
  /* the WebSocket key and its answer */                                                            \
  X(EVP_sha1) X(EVP_Digest) X(EVP_EncodeBlock)                                                      \
  /* a thread's own state */                                                                        \
  X(OPENSSL_thread_stop)
// clang-format on

namespace tollvane::net {

// The OpenSSL functions this program calls, each under its own name.
struct OpenSsl {
#define TOLLVANE_OPENSSL_MEMBER(name) decltype(&::name) name = nullptr;
  TOLLVANE_OPENSSL_FUNCTIONS(TOLLVANE_OPENSSL_MEMBER)
#undef TOLLVANE_OPENSSL_MEMBER
};

// The library, loaded on the first call (from any thread, once); later calls give the same
// answer. An error names the library and what the loader said.
Result<const OpenSsl*> openssl_library();

// The library if an earlier openssl_library() call loaded it, else nullptr; never loads.
const OpenSsl* loaded_openssl() noexcept;

}  // namespace tollvane::net
