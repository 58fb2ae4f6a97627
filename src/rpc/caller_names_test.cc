/*
 * Runs CallerNames and its cache on client certificates issued by a test PKI, and on input that
 * holds no certificate.
 */
#include "rpc/caller_names.h"

#include <gtest/gtest.h>

#include "tls/test_certs.h"

namespace cryptoengine::rpc {
namespace {

TEST(CallerNamesTest, UriThenDnsNamesThenTheCommonName) {
  const tls::TestPKI pki = tls::MakeTestPKI();
  // The first case mixes the kinds as DNS, URI, DNS: the URI must move to the front while the two
  // DNS names keep their order.
  const struct {
    std::string common_name;
    std::string alt_names;
    std::vector<std::string> want;
  } cases[] = {
      {"chat-api",
       "DNS:api.chat.svc,URI:spiffe://example.org/ns/chat/sa/api,DNS:api",
       {"uri:spiffe://example.org/ns/chat/sa/api", "dns:api.chat.svc",
        "dns:api", "cn:chat-api"}},
      {"indexer", "", {"cn:indexer"}},
      // Other kinds of names are not names of callers.
      {"scanner", "IP:10.0.0.1,email:dlp@example.org", {"cn:scanner"}},
      // A name with a control character could pass for another: left out.
      {"bad\nname", "DNS:ok.example", {"dns:ok.example"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alt_names);
    const tls::KeyPair client =
        tls::MakeClientCert(pki.ca, c.common_name, c.alt_names);
    EXPECT_EQ(CallerNames(client.cert), c.want);
  }
}

TEST(CallerNamesTest, NoCertificateNoNames) {
  // The last input has proper PEM markers around bytes that are no certificate, so it fails later
  // than the others, in decoding.
  for (const char* pem : {"", "not a certificate",
                          "-----BEGIN CERTIFICATE-----\nAAAA\n"
                          "-----END CERTIFICATE-----\n"}) {
    EXPECT_TRUE(CallerNames(pem).empty()) << pem;
  }
}

TEST(CallerNameCacheTest, GivesEachCertificateItsOwnNames) {
  const tls::TestPKI pki = tls::MakeTestPKI();
  const std::string a = tls::MakeClientCert(pki.ca, "a", "").cert;
  const std::string b = tls::MakeClientCert(pki.ca, "b", "DNS:b.example").cert;
  CallerNameCache cache;
  // More certificates than it keeps, each asked for twice.
  for (size_t i = 0; i <= CallerNameCache::kMaxCertificates; ++i) {
    // Trailing newlines change the cache key but not the certificate, which gives many entries
    // from one certificate.
    const std::string other = a + std::string(i, '\n');
    for (int twice = 0; twice < 2; ++twice) {
      ASSERT_EQ(*cache.Get(other), std::vector<std::string>{"cn:a"}) << i;
    }
    ASSERT_EQ(*cache.Get(b),
              (std::vector<std::string>{"dns:b.example", "cn:b"}))
        << i;
  }
  // A failed parse yields a pointer to an empty list, not null.
  EXPECT_TRUE(cache.Get("not a certificate")->empty());
}

}  // namespace
}  // namespace cryptoengine::rpc
