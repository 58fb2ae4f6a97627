// The cost of caller authorization per call: reading the caller's names
// from its certificate and checking them against the rules, beside the floor
// of parsing the same certificate with OpenSSL alone.
//   ParseCertificate  PEM_read_bio_X509 of the caller's leaf (the floor);
//   CallerNames       the names of that certificate, read afresh;
//   CachedNames       the same through CallerNameCache, as every call but a
//                     connection's first reads them;
//   Check             the rules' verdict on those names (three rules).
#include <benchmark/benchmark.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "tls/test_certs.h"
#include "rpc/caller_authorization.h"
#include "rpc/caller_names.h"

namespace rpc = cryptoengine::rpc;

namespace {

const std::string& CallerPEM() {
  static const std::string pem =
      cryptoengine::tls::MakeClientCert(
          cryptoengine::tls::MakeTestPKI().ca, "chat-api",
          "URI:spiffe://chat.example/ns/chat/sa/chat-api,"
          "DNS:chat-api.chat.svc.cluster.local")
          .cert;
  return pem;
}

void ParseCertificate(benchmark::State& state) {
  const std::string& pem = CallerPEM();
  for (auto _ : state) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    benchmark::DoNotOptimize(cert);
    X509_free(cert);
    BIO_free(bio);
  }
}
BENCHMARK(ParseCertificate);

void CallerNames(benchmark::State& state) {
  const std::string& pem = CallerPEM();
  for (auto _ : state) benchmark::DoNotOptimize(rpc::CallerNames(pem));
}
BENCHMARK(CallerNames);

void CachedNames(benchmark::State& state) {
  const std::string& pem = CallerPEM();
  rpc::CallerNameCache cache;
  for (auto _ : state) benchmark::DoNotOptimize(cache.Get(pem));
}
BENCHMARK(CachedNames);

void Check(benchmark::State& state) {
  cryptoengine::config::GRPCServerTLSConfig tls;
  tls.IsEnabled = true;
  tls.RequireClientCert = true;
  tls.Authorization = {
      {{"uri:spiffe://chat.example/ns/chat/sa/chat-api"},
       {"sessions", "text", "files", "keys"}},
      {{"uri:spiffe://chat.example/ns/search/sa/indexer"}, {"search", "keys"}},
      {{"dns:dlp-scanner.dlp.svc.cluster.local"}, {"inspection"}},
  };
  const auto rules = rpc::CallerAuthorization::New(tls).value();
  const std::vector<std::string> names = rpc::CallerNames(CallerPEM());
  for (auto _ : state) {
    benchmark::DoNotOptimize(rules->Check(
        names, "qm_crypto_engine.CryptoEngineService/ReEncryptTextToSession"));
  }
}
BENCHMARK(Check);

}  // namespace
