/*
 * Exercises buildCredentials with generated certificates, without opening a connection: accepted
 * forms of PEM input first, then each failure with its exact message. The failure table relies on
 * the order of checks, since several rows hold more than one bad value and expect only the first
 * to be reported.
 */
#include "grpcclient/channel_credentials.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tls/test_certs.h"

namespace cryptoengine::grpcclient {
namespace {

using tls::MakeTestPKI;
using tls::TestPKI;

// Takes key, certificate, CA in that order, the order in which emptiness is checked.
config::TLSConfig TLS(std::string key, std::string cert, std::string ca) {
  config::TLSConfig tls;
  tls.Enabled = true;
  tls.Client.Key = std::move(key);
  tls.Client.Cert = std::move(cert);
  tls.Server.CACert = std::move(ca);
  return tls;
}

TEST(CredentialsTest, PlaintextNeedsNoCertificates) {
  EXPECT_TRUE(buildCredentials(config::TLSConfig{}).has_value());
}

TEST(CredentialsTest, ValidMaterialAsTextAsOneLineTextAndAsFiles) {
  const TestPKI pki = MakeTestPKI();
  auto one_line = [](std::string pem) {
    // Replaces each line feed with the two characters backslash and n. The loop ends because the
    // replacement contains no line feed itself.
    for (size_t i; (i = pem.find('\n')) != std::string::npos;) {
      pem.replace(i, 1, "\\n");
    }
    return pem;
  };
  // The upper-case extension also covers matching in any letter case.
  const std::string ca_path = ::testing::TempDir() + "creds_test_ca.PEM";
  // The temporary stream closes at the end of this statement, so the file is complete before it is
  // read.
  std::ofstream(ca_path) << pki.ca.cert;
  EXPECT_TRUE(
      buildCredentials(TLS(pki.client.key, pki.client.cert, pki.ca.cert)));
  // The spaces around the key must be trimmed before the PEM text is parsed.
  EXPECT_TRUE(
      buildCredentials(TLS("  " + one_line(pki.client.key) + " ",
                           one_line(pki.client.cert), one_line(pki.ca.cert))));
  EXPECT_TRUE(buildCredentials(TLS(pki.client.key, pki.client.cert, ca_path)));
  // Several CAs in one text: all are trusted.
  EXPECT_TRUE(
      buildCredentials(TLS(pki.client.key, pki.client.cert,
                           MakeTestPKI("other").ca.cert + pki.ca.cert)));
}

TEST(CredentialsTest, FailuresInTheOrderChecked) {
  const TestPKI pki = MakeTestPKI();
  const TestPKI other = MakeTestPKI("other");
  // Each row keeps valid what is checked before its target. The row with both files missing
  // expects the certificate error: the key is tested for emptiness first but loaded second.
  const struct {
    config::TLSConfig tls;
    const char* want;
  } cases[] = {
      {TLS(" ", "", ""), "empty client private key value"},
      {TLS(pki.client.key, "\n", ""), "empty client cert value"},
      {TLS(pki.client.key, pki.client.cert, "\t"), "empty server CA cert path"},
      {TLS("/missing/key.pem", "/missing/cert.pem", "x"),
       "loading client certificate: reading file /missing/cert.pem: No such "
       "file or directory"},
      {TLS("/missing/key.pem", pki.client.cert, "x"),
       "loading client key: reading file /missing/key.pem: No such file or "
       "directory"},
      {TLS(other.client.key, pki.client.cert, pki.ca.cert),
       "parsing client certificate: private key does not match public key"},
      {TLS(pki.client.key, "not a certificate", pki.ca.cert),
       "parsing client certificate: failed to find any PEM data in "
       "certificate input: no start line"},
      {TLS(pki.client.key, pki.client.cert, "/missing/ca.crt"),
       "loading CA certificate: reading file /missing/ca.crt: No such file "
       "or directory"},
      {TLS(pki.client.key, pki.client.cert, "garbage"),
       "failed to parse CA certificate"},
  };
  for (const auto& c : cases) {
    Result<std::shared_ptr<grpc::ChannelCredentials>> got =
        buildCredentials(c.tls);
    // Stops here on an unexpected success, because error() is meaningful only on a failed result;
    // the wanted text names the row.
    ASSERT_FALSE(got) << c.want;
    // Compares the whole message, so both the wrapping prefix and the underlying cause are fixed
    // by this test.
    EXPECT_EQ(got.error().message(), c.want);
  }
}

}  // namespace
}  // namespace cryptoengine::grpcclient
