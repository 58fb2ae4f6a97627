// Scrambler sealing and opening beside their floor: a raw AES-256-GCM
// seal/open of the same size on one reused, already keyed library context;
// and opening through the storage key ring, with no previous keys (one
// attempt, as a Scrambler) and with a value under the second previous key
// (three attempts).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "common/base64.h"
#include "crypto/scrambler.h"
#include "crypto/storage_keys.h"

namespace ce = cryptoengine::crypto;

namespace {

const ce::Scrambler& TheScrambler() {
  static const auto* s = ce::Scrambler::New("benchmark secret")->release();
  return *s;
}

void BM_Encrypt(benchmark::State& state) {
  const std::string plaintext(state.range(0), 'x');
  for (auto _ : state) {
    auto sealed = TheScrambler().Encrypt(plaintext);
    benchmark::DoNotOptimize(sealed);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Decrypt(benchmark::State& state) {
  const std::string sealed =
      *TheScrambler().Encrypt(std::string(state.range(0), 'x'));
  for (auto _ : state) {
    auto plaintext = TheScrambler().Decrypt(sealed);
    benchmark::DoNotOptimize(plaintext);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The floor: no allocation, no nonce generation, no error handling.
void RawGcm(benchmark::State& state, bool seal) {
  const size_t n = state.range(0);
  const auto& key = TheScrambler().key();
  uint8_t nonce[12] = {1};
  std::vector<uint8_t> in(n, 'x'), out(n + 16);
  uint8_t tag[16];
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce, 1);
  if (!seal) {  // a valid tag to open against
    int len = 0;
    EVP_CipherUpdate(ctx, out.data(), &len, in.data(), n);
    EVP_CipherFinal_ex(ctx, out.data() + n, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
    in.assign(out.begin(), out.begin() + n);
  }
  for (auto _ : state) {
    int len = 0;
    EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce, seal ? 1 : 0);
    if (!seal) EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag);
    EVP_CipherUpdate(ctx, out.data(), &len, in.data(), n);
    if (EVP_CipherFinal_ex(ctx, out.data() + len, &len) != 1) {
      state.SkipWithError("raw GCM failed");
    }
    if (seal) EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_RawSeal(benchmark::State& state) { RawGcm(state, true); }
void BM_RawOpen(benchmark::State& state) { RawGcm(state, false); }

#define SIZES Arg(1 << 10)->Arg(1 << 16)->Arg(1 << 20)
BENCHMARK(BM_RawSeal)->SIZES;
BENCHMARK(BM_Encrypt)->SIZES;
BENCHMARK(BM_RawOpen)->SIZES;
BENCHMARK(BM_Decrypt)->SIZES;

std::string Secret(char fill) {
  return cryptoengine::EncodeBase64(std::string(32, fill),
                                    cryptoengine::Base64Alphabet::kUrlSafe);
}

// Args: value size, number of previous keys; the value is sealed under the
// last key of the ring.
void BM_StorageKeysDecrypt(benchmark::State& state) {
  std::vector<std::string> previous;
  for (int64_t i = 0; i < state.range(1); ++i)
    previous.push_back(Secret('a' + i));
  const auto keys = std::move(*ce::StorageKeys::New(Secret('c'), previous));
  const auto sealer = std::move(*ce::Scrambler::NewFromString(
      previous.empty() ? Secret('c') : previous.back()));
  const std::string sealed = *sealer->Encrypt(std::string(state.range(0), 'x'));
  for (auto _ : state) {
    auto plaintext = keys->Decrypt(sealed);
    benchmark::DoNotOptimize(plaintext);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_StorageKeysDecrypt)->Args({1 << 10, 0})->Args({1 << 10, 2});

// A Scrambler per session call: key derivation and cipher set-up.
void BM_New(benchmark::State& state) {
  const std::string secret(32, 'k');
  for (auto _ : state) {
    auto scrambler = ce::Scrambler::New(secret);
    benchmark::DoNotOptimize(scrambler);
  }
}
BENCHMARK(BM_New);

}  // namespace
