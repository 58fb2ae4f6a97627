/*
 * Issues short-lived P-256 certificates for tests. Issue builds and signs one certificate as raw
 * OpenSSL handles, and Release turns those into PEM text and frees them. An issuer must therefore
 * stay unreleased until everything it signs is done. MakeClientCert goes the other way first,
 * parsing a CA back from PEM before signing with it.
 */
#include "tls/test_certs.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace cryptoengine::tls {
namespace {

// Owns nothing by itself: the handles are freed by Release or by hand, and copies share them.
struct Issued {
  EVP_PKEY* key;
  X509* cert;
};

std::string ToPEM(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  // `data` points into the BIO's own memory, so the text is copied out before BIO_free.
  const long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  return pem;
}

std::string ToPEM(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  return pem;
}

void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  // The context gives OpenSSL the issuer and subject certificates, for extension values that are
  // derived from them.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) throw std::runtime_error("bad certificate extension");
  // X509_add_ext stores a copy, at the end of the list for -1, so `ext` is still freed here.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `name` signed by `issuer` (self-signed when null), with
// `alt_names` (OpenSSL notation) when it is not a CA.
Issued Issue(const std::string& name, const Issued* issuer, bool is_ca,
             const char* usage, long serial,
             const char* alt_names = "DNS:localhost,IP:127.0.0.1") {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // Versions count from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Valid from one hour ago to one day ahead, which tolerates a clock that runs slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* subject = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(
      subject, "CN", MBSTRING_ASC,
      reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  X509* signer = issuer ? issuer->cert : cert;
  // For a self-signed certificate this copies its own subject, so the subject must be filled in
  // before.
  X509_set_issuer_name(cert, X509_get_subject_name(signer));
  AddExtension(cert, signer, NID_basic_constraints,
               is_ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  if (is_ca) {
    AddExtension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(cert, signer, NID_key_usage, "critical,digitalSignature");
    AddExtension(cert, signer, NID_ext_key_usage, usage);
    // An empty string leaves the extension out altogether.
    if (*alt_names != '\0') {
      AddExtension(cert, signer, NID_subject_alt_name, alt_names);
    }
  }
  // Signing comes last because the signature covers all the fields and extensions set above.
  X509_sign(cert, issuer ? issuer->key : key, EVP_sha256());
  return {key, cert};
}

// Consumes `issued`: its handles, and any copy of them, are dangling afterwards.
KeyPair Release(Issued issued) {
  KeyPair pair{ToPEM(issued.key), ToPEM(issued.cert)};
  EVP_PKEY_free(issued.key);
  X509_free(issued.cert);
  return pair;
}

}  // namespace

KeyPair MakeClientCert(const KeyPair& ca, const std::string& common_name,
                       const std::string& alt_names) {
  BIO* key_bio =
      BIO_new_mem_buf(ca.key.data(), static_cast<int>(ca.key.size()));
  BIO* cert_bio =
      BIO_new_mem_buf(ca.cert.data(), static_cast<int>(ca.cert.size()));
  Issued issuer{PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr),
                PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr)};
  BIO_free(key_bio);
  BIO_free(cert_bio);
  // Both parsers return null on bad input, and Issue dereferences the issuer's handles without
  // checking.
  if (issuer.key == nullptr || issuer.cert == nullptr) {
    throw std::runtime_error("bad CA key pair");
  }
  KeyPair client = Release(
      Issue(common_name, &issuer, false, "clientAuth", 4, alt_names.c_str()));
  EVP_PKEY_free(issuer.key);
  X509_free(issuer.cert);
  return client;
}

TestPKI MakeTestPKI(const std::string& ca_name) {
  // A CA takes no extended key usage, so the null `usage` is never read.
  Issued ca = Issue(ca_name, nullptr, true, nullptr, 1);
  TestPKI pki;
  pki.server = Release(Issue("localhost", &ca, false, "serverAuth", 2));
  pki.client = Release(Issue("crypto-engine", &ca, false, "clientAuth", 3));
  // Released last, since its key and certificate sign the two above.
  pki.ca = Release(ca);
  return pki;
}

}  // namespace cryptoengine::tls
