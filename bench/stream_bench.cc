// EncryptStream / DecryptStream of large files (64 KiB chunks) beside their
// serial floor: raw AES-256-GCM, SHA-256 and zlib crc32 over the same bytes
// in the same chunks. The peak_heap_KiB counter is the most heap memory a
// stream call held at once; it must not grow with the file.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "crypto/scrambler.h"

namespace ce = cryptoengine::crypto;

// Heap accounting for the peak_heap_KiB counter.
namespace {
std::atomic<size_t> live_bytes{0};
std::atomic<size_t> peak_bytes{0};
}  // namespace

void* operator new(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  const size_t live = live_bytes += malloc_usable_size(p);
  size_t peak = peak_bytes.load();
  while (live > peak && !peak_bytes.compare_exchange_weak(peak, live)) {
  }
  return p;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  live_bytes -= malloc_usable_size(p);
  std::free(p);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace {

constexpr int64_t kChunk = 65536;
constexpr size_t kPatternSize = 1 << 20;

const std::string& Pattern() {
  static const std::string* p = [] {
    auto* s = new std::string(kPatternSize, '\0');
    for (size_t i = 0; i < s->size(); ++i) (*s)[i] = static_cast<char>(i * 7);
    return s;
  }();
  return *p;
}

// `total` bytes of the repeating pattern, copied out like a pipe would.
class PatternSource : public cryptoengine::ByteSource {
 public:
  explicit PatternSource(size_t total) : left_(total) {}
  cryptoengine::Result<size_t> Read(std::span<uint8_t> out) override {
    const size_t at = offset_ % kPatternSize;
    const size_t n = std::min({out.size(), left_, kPatternSize - at});
    std::memcpy(out.data(), Pattern().data() + at, n);
    offset_ += n;
    left_ -= n;
    return n;
  }

 private:
  size_t left_;
  size_t offset_ = 0;
};

class DiscardSink : public cryptoengine::ByteSink {
 public:
  cryptoengine::Status Write(std::span<const uint8_t> data) override {
    benchmark::DoNotOptimize(data.data());
    return {};
  }
};

const ce::Scrambler& TheScrambler() {
  static const auto* s = ce::Scrambler::New("benchmark secret")->release();
  return *s;
}

// Runs `op` once per iteration and reports its peak heap use.
template <typename Op>
void Measure(benchmark::State& state, Op op) {
  size_t peak = 0;
  for (auto _ : state) {
    const size_t before = live_bytes.load();
    peak_bytes = before;
    if (!op()) state.SkipWithError("stream failed");
    peak = std::max(peak, peak_bytes.load() - before);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  state.counters["peak_heap_KiB"] = static_cast<double>(peak) / 1024;
}

void BM_EncryptStream(benchmark::State& state) {
  Measure(state, [&] {
    PatternSource source(state.range(0));
    DiscardSink sink;
    return TheScrambler()
        .EncryptStream(source, sink, state.range(0))
        .has_value();
  });
}

// A stream of `size` pattern bytes, sealed once per size and kept.
const std::string& SealedStream(int64_t size) {
  static std::map<int64_t, std::string> streams;
  auto [it, fresh] = streams.try_emplace(size);
  if (fresh) {
    PatternSource source(size);
    cryptoengine::StringSink sink;
    (void)TheScrambler().EncryptStream(source, sink, size);
    it->second = sink.data();
  }
  return it->second;
}

void BM_DecryptStream(benchmark::State& state) {
  const std::string& sealed = SealedStream(state.range(0));
  Measure(state, [&] {
    cryptoengine::MemorySource source(sealed);
    DiscardSink sink;
    return TheScrambler().DecryptStream(source, sink).has_value();
  });
}

// The floors: the three passes over each chunk with one reused context and
// no source, sink or framing. Sealing reads the same pattern bytes as
// BM_EncryptStream; opening reads the same sealed chunks as
// BM_DecryptStream; under the floor's fixed nonce each open fails at the
// tag check, which costs what passing it does.
void SerialFloor(benchmark::State& state, bool seal) {
  const auto& key = TheScrambler().key();
  const std::string& sealed = SealedStream(state.range(0));
  const auto* stream = reinterpret_cast<const uint8_t*>(sealed.data());
  const auto* pattern = reinterpret_cast<const uint8_t*>(Pattern().data());
  uint8_t nonce[12] = {1};
  uint8_t tag[16] = {0};
  std::vector<uint8_t> out(kChunk + 16);
  EVP_CIPHER_CTX* gcm = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(gcm, EVP_aes_256_gcm(), nullptr, key.data(), nonce, 1);
  EVP_MD_CTX* sha = EVP_MD_CTX_new();
  for (auto _ : state) {
    EVP_DigestInit_ex(sha, EVP_sha256(), nullptr);
    uLong crc = crc32(0, nullptr, 0);
    for (int64_t i = 0; i * kChunk < state.range(0); ++i) {
      // Record i: 4-byte length, chunk, tag, after the 25-byte header.
      const uint8_t* record = stream + 25 + i * (4 + kChunk + 16) + 4;
      const uint8_t* in = seal ? pattern + i * kChunk % kPatternSize : record;
      int len = 0;
      EVP_CipherInit_ex(gcm, nullptr, nullptr, nullptr, nonce, seal ? 1 : 0);
      if (!seal) {
        EVP_CIPHER_CTX_ctrl(gcm, EVP_CTRL_GCM_SET_TAG, 16,
                            const_cast<uint8_t*>(record + kChunk));
      }
      EVP_CipherUpdate(gcm, out.data(), &len, in, kChunk);
      EVP_CipherFinal_ex(gcm, out.data() + len, &len);
      if (seal) EVP_CIPHER_CTX_ctrl(gcm, EVP_CTRL_GCM_GET_TAG, 16, tag);
      const uint8_t* plaintext = seal ? in : out.data();
      EVP_DigestUpdate(sha, plaintext, kChunk);
      crc = crc32_z(crc, plaintext, kChunk);
    }
    unsigned char digest[32];
    EVP_DigestFinal_ex(sha, digest, nullptr);
    benchmark::DoNotOptimize(digest);
    benchmark::DoNotOptimize(crc);
  }
  EVP_MD_CTX_free(sha);
  EVP_CIPHER_CTX_free(gcm);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_SerialFloorSeal(benchmark::State& state) { SerialFloor(state, true); }
void BM_SerialFloorOpen(benchmark::State& state) { SerialFloor(state, false); }

constexpr int64_t k16MiB = int64_t{16} << 20;
constexpr int64_t k256MiB = int64_t{256} << 20;
BENCHMARK(BM_SerialFloorSeal)->Arg(k256MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncryptStream)
    ->Arg(k16MiB)
    ->Arg(k256MiB)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SerialFloorOpen)->Arg(k256MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecryptStream)
    ->Arg(k16MiB)
    ->Arg(k256MiB)
    ->Unit(benchmark::kMillisecond);

}  // namespace
