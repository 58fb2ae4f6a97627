#include "dlp/credentials.h"

#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <string>
#include <string_view>

#include "config/ascii.h"
#include "dlp/pem.h"

namespace cryptoengine::dlp {
namespace {

// The reason of the most recent OpenSSL failure, clearing the queue.
std::string OpenSSLReason(std::string_view fallback) {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  const char* reason = ERR_reason_error_string(code);
  return reason ? reason : std::string(fallback);
}

struct BIODeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BIOPtr = std::unique_ptr<BIO, BIODeleter>;
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;

BIOPtr MemoryBIO(const std::string& pem) {
  return BIOPtr(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
}

// The certificate chain's leaf must carry the public half of the key.
Status CheckKeyPair(const std::string& cert_pem, const std::string& key_pem) {
  X509Ptr leaf(
      PEM_read_bio_X509(MemoryBIO(cert_pem).get(), nullptr, nullptr, nullptr));
  if (!leaf) {
    return Fail("failed to find any PEM data in certificate input: " +
                OpenSSLReason("no certificate"));
  }
  KeyPtr key(PEM_read_bio_PrivateKey(MemoryBIO(key_pem).get(), nullptr, nullptr,
                                     nullptr));
  if (!key) {
    return Fail("failed to find any PEM data in key input: " +
                OpenSSLReason("no private key"));
  }
  if (X509_check_private_key(leaf.get(), key.get()) != 1) {
    ERR_clear_error();
    return Fail("private key does not match public key");
  }
  return {};
}

// How many certificates of `pem` parse.
int CountCertificates(const std::string& pem) {
  BIOPtr bio = MemoryBIO(pem);
  int count = 0;
  while (
      X509Ptr cert{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) {
    ++count;
  }
  ERR_clear_error();
  return count;
}

}  // namespace

Result<std::shared_ptr<grpc::ChannelCredentials>> buildCredentials(
    const config::TLSConfig& tls) {
  if (!tls.Enabled) return grpc::InsecureChannelCredentials();

  const std::string_view key_text = config::TrimAsciiSpace(tls.Client.Key);
  if (key_text.empty()) return Fail("empty client private key value");
  const std::string_view cert_text = config::TrimAsciiSpace(tls.Client.Cert);
  if (cert_text.empty()) return Fail("empty client cert value");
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
  if (CountCertificates(*ca) == 0) {
    return Fail("failed to parse CA certificate");
  }

  auto provider =
      std::make_shared<grpc::experimental::StaticDataCertificateProvider>(
          *ca, std::vector<grpc::experimental::IdentityKeyCertPair>{
                   {.private_key = *key, .certificate_chain = *cert}});
  grpc::experimental::TlsChannelCredentialsOptions options;
  options.set_certificate_provider(std::move(provider));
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
