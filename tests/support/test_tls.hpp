#pragma once
// Certificates made at test time: a throw-away CA and a server certificate it signs for
// 127.0.0.1 and localhost, written as PEM files for the fake web and for the client's CA file.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace qelvane::testing {

struct TlsFiles {
  std::filesystem::path ca_cert;      // the CA's certificate: the client's CA file
  std::filesystem::path server_cert;  // the server's certificate (for --cert)
  std::filesystem::path server_key;   // its private key (for --key)
};

namespace tls_detail {

inline void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test TLS: ") + what);
}

inline EVP_PKEY* new_key() {
  // EVP_EC_gen returns null on failure, which check turns into an exception.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  check(key != nullptr, "key");
  return key;
}

inline void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The extension context needs both certificates so that "keyid" and "hash" can be computed from
  // the issuer and the subject.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

inline X509* new_cert(EVP_PKEY* key, const char* common_name, long serial, X509* issuer, EVP_PKEY* issuer_key) {
  X509* cert = X509_new();
  check(cert != nullptr, "certificate");
  // The value 2 means X.509 v3, which is required for the extensions added below.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Valid from one hour ago until seven days ahead; starting an hour back allows for small clock
  // differences.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7L * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // With no issuer, the issuer name equals the subject name, which makes the certificate
  // self-signed.
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509* ext_issuer = issuer ? issuer : cert;
  if (!issuer) {
    add_ext(cert, ext_issuer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert, ext_issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(cert, ext_issuer, NID_subject_key_identifier, "hash");
  } else {
    add_ext(cert, ext_issuer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert, ext_issuer, NID_key_usage, "critical,digitalSignature");
    add_ext(cert, ext_issuer, NID_ext_key_usage, "serverAuth");
    add_ext(cert, ext_issuer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    // "keyid" copies the CA's subject key identifier, which the "hash" entry set when the CA
    // certificate was made.
    add_ext(cert, ext_issuer, NID_authority_key_identifier, "keyid");
  }
  // The issuer's key signs, or the certificate's own key when it is self-signed.
  check(X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256()) > 0, "sign");
  return cert;
}

inline void write_pem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "wb");
  check(f != nullptr, "open");
  // With a non-null cert the certificate is written; otherwise the key is written without
  // encryption.
  bool ok = cert ? PEM_write_X509(f, cert) == 1 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // The file is closed before the check, so a failed write does not leak the handle.
  std::fclose(f);
  check(ok, "write");
}

}  // namespace tls_detail

// Writes "<prefix>ca.pem", "<prefix>server.pem" and "<prefix>server.key" into `dir`.
inline TlsFiles make_test_tls(const std::filesystem::path& dir, const std::string& prefix = "") {
  using namespace tls_detail;
  EVP_PKEY* ca_key = new_key();
  X509* ca = new_cert(ca_key, "QELVANE test CA", 1, nullptr, nullptr);
  EVP_PKEY* server_key = new_key();
  // Serial 2 keeps the server certificate distinct from the CA's serial 1.
  X509* server = new_cert(server_key, "localhost", 2, ca, ca_key);
  TlsFiles files{dir / (prefix + "ca.pem"), dir / (prefix + "server.pem"), dir / (prefix + "server.key")};
  write_pem(files.ca_cert, ca, nullptr);
  write_pem(files.server_cert, server, nullptr);
  write_pem(files.server_key, nullptr, server_key);
  X509_free(server);
  EVP_PKEY_free(server_key);
  X509_free(ca);
  EVP_PKEY_free(ca_key);
  return files;
}

}  // namespace qelvane::testing
