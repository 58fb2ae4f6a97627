/*
 * Turns the TLS configuration into gRPC channel credentials, or into an error naming the first
 * value that is unusable. Empty values are rejected before anything is loaded; then the
 * certificate, the key, their match and the CA are checked in turn. Only material that passed all
 * of this reaches the certificate provider.
 */
#include "grpcclient/channel_credentials.h"

#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>

#include <string>
#include <string_view>

#include "config/ascii.h"
#include "tls/pem.h"
#include "tls/private_key.h"

namespace cryptoengine::grpcclient {

Result<std::shared_ptr<grpc::ChannelCredentials>> buildCredentials(
    const config::TLSConfig& tls) {
  if (!tls.Enabled) return grpc::InsecureChannelCredentials();

  // The trimmed views point into `tls`, so nothing is copied here; a value of only spaces counts
  // as empty.
  const std::string_view key_text = config::TrimAsciiSpace(tls.Client.Key);
  if (key_text.empty()) return Fail("empty client private key value");
  const std::string_view cert_text = config::TrimAsciiSpace(tls.Client.Cert);
  if (cert_text.empty()) return Fail("empty client cert value");
  const std::string_view ca_text = config::TrimAsciiSpace(tls.Server.CACert);
  if (ca_text.empty()) return Fail("empty server CA cert path");

  Result<std::string> cert = tls::loadPEM(cert_text);
  if (!cert) return Wrap("loading client certificate", cert.error());
  Result<tls::PrivateKey> key = tls::LoadPrivateKey(key_text);
  if (!key) return Wrap("loading client key", key.error());
  // Catches a key that belongs to another certificate here, not at the first handshake.
  if (Status pair = tls::CheckKeyPair(*cert, *key); !pair) {
    return Wrap("parsing client certificate", pair.error());
  }
  Result<std::string> ca = tls::loadPEM(ca_text);
  if (!ca) return Wrap("loading CA certificate", ca.error());
  // Text that loads but holds no certificate, such as "garbage", ends here.
  if (tls::CountCertificates(*ca) == 0) {
    return Fail("failed to parse CA certificate");
  }

  std::vector<grpc::experimental::IdentityKeyCertPair> pairs{
      {.private_key = key->pem(), .certificate_chain = *cert}};
  auto provider =
      std::make_shared<grpc::experimental::StaticDataCertificateProvider>(
          *ca, pairs);
  // The provider holds its own copy.
  tls::Wipe(pairs.front().private_key);
  grpc::experimental::TlsChannelCredentialsOptions options;
  options.set_certificate_provider(std::move(provider));
  // The provider's contents are used only when watched: without this line gRPC would fall back to
  // its default roots, and without the next no client certificate would be presented.
  options.watch_root_certs();
  options.watch_identity_key_cert_pairs();
  // Both the chain check and the host name check are turned off in this branch. The client
  // certificate is still presented, and the CA value must still have parsed above.
  if (tls.Server.SkipVerify) {
    options.set_verify_server_certs(false);
    options.set_check_call_host(false);
    options.set_certificate_verifier(
        std::make_shared<grpc::experimental::NoOpCertificateVerifier>());
  } else {
    options.set_certificate_verifier(
        std::make_shared<grpc::experimental::HostNameCertificateVerifier>());
  }
  return grpc::experimental::TlsCredentials(options);
}

}  // namespace cryptoengine::grpcclient
