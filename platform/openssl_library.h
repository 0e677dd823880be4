// OpenSSL's functions as the connections call them: through one table, found
// once. In the default build they come from the system's shared libssl.so.3
// and libcrypto.so.3, loaded when the first TLS connection is made, so that a
// station that only speaks plain HTTP never maps them nor pays their
// relocations (about 400 kB of private memory per process), while TLS gets the
// security updates of the system's OpenSSL. A build with the library linked
// in (TORVANE_STATIC_OPENSSL) fills the same table at start.
#pragma once

#include <string>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

// Every OpenSSL function that platform/connection.cpp calls, and only those:
// a call outside the table fails the default build's link. The macros of the
// headers that call other functions (BIO_set_retry_read, SSL_CTX_set_mode,
// sk_X509_num, ...) are written out with the functions below.
#define TORVANE_OPENSSL_FUNCTIONS(X)                                            \
  X(OpenSSL_version) X(OPENSSL_sk_num) X(OPENSSL_sk_value)                      \
  X(ERR_clear_error) X(ERR_peek_last_error) X(ERR_reason_error_string)          \
  X(BIO_meth_new) X(BIO_get_new_index) X(BIO_meth_set_write)                    \
  X(BIO_meth_set_read) X(BIO_meth_set_ctrl) X(BIO_meth_set_create)              \
  X(BIO_new) X(BIO_new_fd) X(BIO_free) X(BIO_set_data) X(BIO_get_data)          \
  X(BIO_set_init) X(BIO_set_flags) X(BIO_clear_flags)                           \
  X(ASN1_STRING_get0_data) X(ASN1_STRING_length)                                \
  X(X509_get_ext_d2i) X(GENERAL_NAMES_free) X(X509_NAME_get_text_by_NID)        \
  X(X509_get_subject_name) X(X509_verify_cert_error_string) X(X509_free)        \
  X(X509_VERIFY_PARAM_set1_ip_asc) X(PEM_read_bio_X509)                         \
  X(TLS_client_method) X(SSL_CTX_new) X(SSL_CTX_free) X(SSL_CTX_ctrl)           \
  X(SSL_CTX_set_options) X(SSL_CTX_set_verify)                                  \
  X(SSL_CTX_load_verify_locations) X(SSL_CTX_set_default_verify_paths)          \
  X(SSL_new) X(SSL_free) X(SSL_ctrl) X(SSL_set_bio)                             \
  X(SSL_set1_host) X(SSL_get0_param) X(SSL_connect) X(SSL_read) X(SSL_write)    \
  X(SSL_get_error) X(SSL_get_verify_result) X(SSL_get_peer_cert_chain)          \
  X(SSL_get0_peer_certificate)

struct OpenSslCalls {
#define TORVANE_OPENSSL_POINTER(name) decltype(&::name) name;
  TORVANE_OPENSSL_FUNCTIONS(TORVANE_OPENSSL_POINTER)
#undef TORVANE_OPENSSL_POINTER
};

// The table, loaded by the first call (of any thread); null when the library
// cannot be had, with *problem (when given) saying why in one line.
const OpenSslCalls* openssl_calls(std::string* problem);
