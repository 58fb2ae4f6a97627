// The text operations on a 1 KiB message with 3 selected values, called
// in-process, beside the floor of the work they cannot avoid: one walk of the
// payload plus the raw AES-256-GCM seals and opens (and base64 text) of the
// selected values, and for a session call the opening of the session
// record (open 32 bytes, SHA-256, HKDF, key schedule).
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/sha.h>

#include <string>
#include <vector>

#include "common/base64.h"
#include "crypto/p256.h"
#include "crypto/scrambler.h"
#include "json/path_transformer.h"
#include "service/service.h"
#include "service/text_stemmer.h"
#include "small_schema.h"

namespace {

using cryptoengine::CallContext;
using cryptoengine::Result;
namespace service = cryptoengine::service;
namespace crypto = cryptoengine::crypto;

const std::vector<std::string> kPaths = {"text", "author.name",
                                         "attachments.#.name"};

// 32 bytes of key material in URL-safe base64. The service and the fixture's own scrambler are
// both built from this one string.
const std::string kSecret = cryptoengine::EncodeBase64(
    std::string(32, 's'), cryptoengine::Base64Alphabet::kUrlSafe);

// State shared by the benchmarks. The members initialise in declaration order before the
// constructor body runs, so `service` is ready when the body uses it to fill `session` and
// `stored`.
struct Fixture {
  std::unique_ptr<service::Service> service = std::move(
      *service::Service::New(cryptoengine::observability::NewNopLogger(),
                             kSecret, *service::NewTextStemmer(), ""));
  std::unique_ptr<crypto::Scrambler> storage =
      std::move(*crypto::Scrambler::NewFromString(kSecret));
  service::Session session;
  std::string stored;  // path form under the storage key

  Fixture() {
    // Only the public half is needed, to create the session. The private key is dropped when the
    // constructor ends, since no benchmark opens the session's output.
    auto client = *crypto::P256PrivateKey::Generate();
    auto pub = *client.PublicKey();
    session = service
                  ->CreateSession(CallContext(),
                                  {"u", std::string(pub.begin(), pub.end())})
                  ->Session;
    stored =
        service
            ->EncryptTextToPersistent(
                CallContext(), {cryptoengine::bench::ChatMessage(), kPaths, ""})
            ->Data;
  }
};

// Built on the first call and kept for the life of the process. Each benchmark calls this before
// its timing loop, so the setup is not measured.
Fixture& TheFixture() {
  static Fixture* f = new Fixture();
  return *f;
}

void BM_EncryptTextToPersistent(benchmark::State& state) {
  Fixture& f = TheFixture();
  // Built once outside the loop, so the timing covers the call and the release of its result, not
  // the making of the request.
  const service::EncryptTextToPersistentRequest request{
      cryptoengine::bench::ChatMessage(), kPaths, ""};
  for (auto _ : state) {
    auto r = f.service->EncryptTextToPersistent(CallContext(), request);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_EncryptTextToPersistent);

void BM_ReEncryptTextToSession(benchmark::State& state) {
  Fixture& f = TheFixture();
  const service::ReEncryptTextToSessionRequest request{f.session, f.stored,
                                                       kPaths, false, false};
  for (auto _ : state) {
    auto r = f.service->ReEncryptTextToSession(CallContext(), request);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ReEncryptTextToSession);

// Raw AES-256-GCM on one reused, keyed context.
class RawGcm {
 public:
  // Sets the cipher and key but no nonce. Seal and Open later pass null for both and give only a
  // nonce, so the key schedule is paid once per object.
  explicit RawGcm(const uint8_t* key) {
    EVP_CipherInit_ex(ctx_, EVP_aes_256_gcm(), nullptr, key, nullptr, 1);
  }
  ~RawGcm() { EVP_CIPHER_CTX_free(ctx_); }
  // Returns nonce (12 bytes), ciphertext, tag (16 bytes) in one string: a 20-byte value gives 48
  // bytes.
  std::string Seal(std::string_view plain) {
    std::string out(12 + plain.size() + 16, '\0');
    auto* o = reinterpret_cast<uint8_t*>(out.data());
    int len = 0;
    EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, o, 1);
    EVP_CipherUpdate(ctx_, o + 12, &len,
                     reinterpret_cast<const uint8_t*>(plain.data()),
                     plain.size());
    // GCM adds no padding, so this writes no bytes, but it completes the tag and must come before
    // the tag is read.
    EVP_CipherFinal_ex(ctx_, o + 12 + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, 16, o + 12 + plain.size());
    return out;
  }
  std::string Open(std::string_view sealed) {
    // 28 is the nonce plus the tag. The input must be at least that long, or the unsigned
    // subtraction wraps.
    const size_t n = sealed.size() - 28;
    std::string out(n, '\0');
    const auto* s = reinterpret_cast<const uint8_t*>(sealed.data());
    int len = 0;
    // The final 0 switches the same context to decryption and keeps its key.
    EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, s, 0);
    EVP_CipherUpdate(ctx_, reinterpret_cast<uint8_t*>(out.data()), &len, s + 12,
                     n);
    // The expected tag has to be set before the final call, which compares it. The cast is there
    // because the control call takes a non-const pointer.
    EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_TAG, 16,
                        const_cast<uint8_t*>(s + 12 + n));
    EVP_CipherFinal_ex(ctx_, reinterpret_cast<uint8_t*>(out.data()) + len,
                       &len);
    return out;
  }

 private:
  EVP_CIPHER_CTX* ctx_ = EVP_CIPHER_CTX_new();
};

// The walk that finds the values, with an identity transform.
void Walk(const std::string& payload) {
  // Still copies each value into a new string, so the walk includes that cost.
  auto identity = [](std::string_view v) -> Result<std::string> {
    return std::string(v);
  };
  auto out = cryptoengine::json::TransformPaths(payload, kPaths, identity);
  benchmark::DoNotOptimize(out);
}

void BM_FloorEncryptTextToPersistent(benchmark::State& state) {
  Fixture& f = TheFixture();
  RawGcm gcm(f.storage->key().data());
  const std::string payload = cryptoengine::bench::ChatMessage();
  // Fixed values, one for each path, rather than the ones the walk finds. The 560-byte one seals
  // to 588 bytes, which is 784 base64 characters.
  const std::string values[] = {std::string(560, 'x'), "Анна Каренина",
                                "quarterly report.pdf"};
  for (auto _ : state) {
    Walk(payload);
    for (const auto& v : values) {
      auto text = cryptoengine::EncodeBase64(gcm.Seal(v));
      benchmark::DoNotOptimize(text);
    }
  }
}
BENCHMARK(BM_FloorEncryptTextToPersistent);

void BM_FloorReEncryptTextToSession(benchmark::State& state) {
  Fixture& f = TheFixture();
  RawGcm storage(f.storage->key().data());
  // Sealed before the loop under the storage key, so only opening and decoding them is timed.
  const std::string sealed_values[] = {storage.Seal(std::string(560, 'x')),
                                       storage.Seal("Анна Каренина"),
                                       storage.Seal("quarterly report.pdf")};
  std::vector<std::string> texts;
  for (const auto& s : sealed_values)
    texts.push_back(cryptoengine::EncodeBase64(s));
  // Takes the place of the session record's secret: 32 bytes, 60 once sealed.
  const std::string shared_sealed = storage.Seal(std::string(32, 'k'));
  // Fetched once because the algorithm lookup is not part of the per-call work. The contexts made
  // from it are per iteration.
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  for (auto _ : state) {
    // Opening the session record.
    std::string shared = storage.Open(shared_sealed);
    uint8_t digest[32];
    // Hashed for its cost alone: the key derivation below takes `shared`, not the digest.
    std::string signed_bytes = f.session.ID + f.session.UserID + shared;
    SHA256(reinterpret_cast<const uint8_t*>(signed_bytes.data()),
           signed_bytes.size(), digest);
    EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
    char md[] = "SHA256";
    // The parameters point into `md` and `shared` without copying, so both must outlive the derive
    // call. A length of 0 makes OpenSSL measure the digest name itself.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, md, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, shared.data(),
                                          32),
        OSSL_PARAM_construct_end()};
    uint8_t key[32];
    EVP_KDF_derive(kctx, key, 32, params);
    EVP_KDF_CTX_free(kctx);
    // Made inside the loop on purpose, so each iteration pays for a new context and key schedule,
    // unlike `storage`.
    RawGcm session(key);
    // The values.
    Walk(f.stored);
    for (const auto& t : texts) {
      // Each value is opened under the storage key and sealed again under the key just derived.
      auto plain = storage.Open(*cryptoengine::DecodeBase64(t));
      auto out = cryptoengine::EncodeBase64(session.Seal(plain));
      benchmark::DoNotOptimize(out);
    }
  }
  EVP_KDF_free(kdf);
}
BENCHMARK(BM_FloorReEncryptTextToSession);

}  // namespace
