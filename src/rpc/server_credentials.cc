/*
 * Turns the listener's TLS settings into gRPC server credentials. The certificate, the private
 * key, their match and the client CA are checked in that order, and the first failure is returned
 * under the name of its setting. Bad material is thus reported while the credentials are built,
 * not at a client's handshake.
 */
#include "rpc/server_credentials.h"

#include <grpcpp/security/server_credentials.h>

#include <string>
#include <string_view>

#include "config/ascii.h"
#include "tls/pem.h"
#include "tls/private_key.h"

namespace cryptoengine::rpc {
namespace {

constexpr char kCertKey[] = "Listen.grpc.tls.cert";
constexpr char kPrivateKeyKey[] = "Listen.grpc.tls.privateKey";
constexpr char kClientCAKey[] = "Listen.grpc.tls.clientCACert";

// The PEM material of the value at `key`; empty when the value is blank.
Result<std::string> LoadValue(const char* key, std::string_view value) {
  // Trimming comes first so that a value of spaces counts as blank. Blank is not an error here;
  // the caller decides whether the setting may be left out.
  value = config::TrimAsciiSpace(value);
  if (value.empty()) return std::string();
  Result<std::string> pem = tls::loadPEM(value);
  if (!pem) return Wrap(key, pem.error());
  return pem;
}

}  // namespace

Result<std::shared_ptr<grpc::ServerCredentials>> ServerCredentials(
    const config::GRPCServerTLSConfig& tls) {
  // With TLS off, the remaining settings are not even looked at.
  if (!tls.IsEnabled) return grpc::InsecureServerCredentials();

  Result<std::string> cert = LoadValue(kCertKey, tls.Cert);
  if (!cert) return Fail(cert.error());
  if (cert->empty()) return Fail(std::string(kCertKey) + ": empty value");
  // Catches text that loaded but holds no certificate.
  if (tls::CountCertificates(*cert) == 0) {
    return Fail(std::string(kCertKey) + ": no certificate found");
  }
  Result<std::string> key_text = LoadValue(kPrivateKeyKey, tls.PrivateKey);
  if (!key_text) return Fail(key_text.error());
  const tls::PrivateKey key(std::move(*key_text));
  if (key.pem().empty()) {
    return Fail(std::string(kPrivateKeyKey) + ": empty value");
  }
  if (Status pair = tls::CheckKeyPair(*cert, key); !pair) {
    return Wrap(kPrivateKeyKey, pair.error());
  }
  Result<std::string> client_ca = LoadValue(kClientCAKey, tls.ClientCACert);
  if (!client_ca) return Fail(client_ca.error());
  // A blank client CA is accepted unless client certificates are required, as there would be
  // nothing to verify them against.
  if (client_ca->empty() && tls.RequireClientCert) {
    return Fail(std::string(kClientCAKey) +
                ": empty value, needed by requireClientCert");
  }
  if (!client_ca->empty() && tls::CountCertificates(*client_ca) == 0) {
    return Fail(std::string(kClientCAKey) + ": no certificate found");
  }

  // No CA: clients are not asked for a certificate. CA alone: a client may omit one, but one it
  // presents must verify. CA with RequireClientCert: a verified certificate is mandatory.
  grpc::SslServerCredentialsOptions options(
      client_ca->empty() ? GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE
      : tls.RequireClientCert
          ? GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY
          : GRPC_SSL_REQUEST_CLIENT_CERTIFICATE_AND_VERIFY);
  options.pem_root_certs = *client_ca;
  // The pair takes the private key first, then the certificate chain.
  options.pem_key_cert_pairs.push_back({key.pem(), *cert});
  std::shared_ptr<grpc::ServerCredentials> credentials =
      grpc::SslServerCredentials(options);
  // The credentials hold their own copy.
  tls::Wipe(options.pem_key_cert_pairs.front().private_key);
  return credentials;
}

}  // namespace cryptoengine::rpc
