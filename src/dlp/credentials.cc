/*
 * Builds the gRPC channel credentials from the TLS settings: insecure ones when TLS is off,
 * otherwise mutual TLS from a client certificate, its key and a CA. The texts are trimmed and
 * checked for emptiness first, then loaded through loadPEM and checked as PEM, and only then
 * handed to gRPC. Mistakes in the settings thus come back as errors naming the item at fault.
 */
#include "dlp/credentials.h"

#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>

#include <string>
#include <string_view>

#include "config/ascii.h"
#include "dlp/pem.h"

namespace cryptoengine::dlp {

Result<std::shared_ptr<grpc::ChannelCredentials>> buildCredentials(
    const config::TLSConfig& tls) {
  if (!tls.Enabled) return grpc::InsecureChannelCredentials();

  // The key is tested first, so settings with nothing filled in report the missing private key.
  const std::string_view key_text = config::TrimAsciiSpace(tls.Client.Key);
  if (key_text.empty()) return Fail("empty client private key value");
  const std::string_view cert_text = config::TrimAsciiSpace(tls.Client.Cert);
  if (cert_text.empty()) return Fail("empty client cert value");
  // Required even when SkipVerify is set, since that flag is read only after the CA has been
  // loaded.
  const std::string_view ca_text = config::TrimAsciiSpace(tls.Server.CACert);
  if (ca_text.empty()) return Fail("empty server CA cert path");

  Result<std::string> cert = loadPEM(cert_text);
  if (!cert) return Wrap("loading client certificate", cert.error());
  Result<std::string> key = loadPEM(key_text);
  if (!key) return Wrap("loading client key", key.error());
  if (Status pair = CheckKeyPair(*cert, *key); !pair) {
    return Wrap("parsing client certificate", pair.error());
  }
  Result<std::string> ca = loadPEM(ca_text);
  if (!ca) return Wrap("loading CA certificate", ca.error());
  // loadPEM returns inline text without judging it, so a value that holds no certificate is first
  // noticed here.
  if (CountCertificates(*ca) == 0) {
    return Fail("failed to parse CA certificate");
  }

  auto provider =
      std::make_shared<grpc::experimental::StaticDataCertificateProvider>(
          *ca, std::vector<grpc::experimental::IdentityKeyCertPair>{
                   {.private_key = *key, .certificate_chain = *cert}});
  grpc::experimental::TlsChannelCredentialsOptions options;
  options.set_certificate_provider(std::move(provider));
  // The provider only holds the material; these two calls make gRPC take the roots and the
  // client's identity from it.
  options.watch_root_certs();
  options.watch_identity_key_cert_pairs();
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

}  // namespace cryptoengine::dlp
