/*
 * Builds a key and an X.509 certificate in memory with OpenSSL, signs the certificate with that
 * same key and writes both out as PEM.
 */
#include "support/selfsigned.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdio>

namespace vorla::testing {

bool WriteSelfSigned(const std::string& certPath, const std::string& keyPath, KeyType type) {
  EVP_PKEY* key = type == KeyType::RSA ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
  if (!key) return false;
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer equals subject, as self-signing needs. The signature covers the names, dates and public
  // key, so all of them must be set before X509_sign.
  X509_set_issuer_name(cert, name);
  bool ok = X509_sign(cert, key, EVP_sha256()) > 0;
  // Both files are opened, and so emptied, even when signing failed; the && chain below then
  // writes nothing.
  FILE* cf = std::fopen(certPath.c_str(), "w");
  FILE* kf = std::fopen(keyPath.c_str(), "w");
  ok = ok && cf && kf && PEM_write_X509(cf, cert) == 1 &&
       PEM_write_PrivateKey(kf, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  if (cf) std::fclose(cf);
  if (kf) std::fclose(kf);
  X509_free(cert);
  EVP_PKEY_free(key);
  return ok;
}

}  // namespace vorla::testing
