// Throwaway certificates for TLS tests: a CA, a server certificate for
// 127.0.0.1 and localhost, and a client certificate, made with OpenSSL.
#ifndef CRYPTO_ENGINE_TLS_TEST_CERTS_H_
#define CRYPTO_ENGINE_TLS_TEST_CERTS_H_

#include <string>

namespace cryptoengine::tls {

struct KeyPair {
  std::string key;   // PEM private key
  std::string cert;  // PEM certificate
};

struct TestPKI {
  KeyPair ca;
  KeyPair server;
  KeyPair client;
};

// A fresh CA (named `ca_name`) with a server and a client certificate.
TestPKI MakeTestPKI(const std::string& ca_name = "test CA");

// A client certificate signed by `ca`, with the subject CN `common_name` and
// the subject alternative names `alt_names` in OpenSSL's notation
// ("URI:spiffe://example.org/a,DNS:a.example"; empty: none).
KeyPair MakeClientCert(const KeyPair& ca, const std::string& common_name,
                       const std::string& alt_names);

}  // namespace cryptoengine::tls

#endif  // CRYPTO_ENGINE_TLS_TEST_CERTS_H_
