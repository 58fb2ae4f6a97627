#include "crypto/random_nonce.h"

#include <openssl/rand.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <cstring>

#include "crypto/openssl_error.h"

namespace cryptoengine::crypto {
namespace {

constexpr size_t kNoncesPerDraw = 128;

// Bumped in every forked child, so that bytes drawn before the fork count as
// used in the child.
std::atomic<uint64_t> fork_generation{0};

void OnForkInChild() { fork_generation.fetch_add(1); }

struct Batch {
  std::array<uint8_t, kNoncesPerDraw * kNonceSize> bytes;
  size_t used = kNoncesPerDraw * kNonceSize;  // empty until the first draw
  uint64_t generation = 0;
};

thread_local Batch batch;

}  // namespace

Status RandomNonce(std::span<uint8_t, kNonceSize> out) {
  static const bool fork_hooked =
      pthread_atfork(nullptr, nullptr, OnForkInChild) == 0;
  if (!fork_hooked) {  // a kept batch could repeat in a child: draw directly
    if (RAND_bytes(out.data(), out.size()) != 1) {
      return Fail(OpenSslError("random source failed"));
    }
    return {};
  }
  const uint64_t generation = fork_generation.load();
  if (batch.used == batch.bytes.size() || batch.generation != generation) {
    if (RAND_bytes(batch.bytes.data(), batch.bytes.size()) != 1) {
      return Fail(OpenSslError("random source failed"));
    }
    batch.used = 0;
    batch.generation = generation;
  }
  std::memcpy(out.data(), batch.bytes.data() + batch.used, kNonceSize);
  batch.used += kNonceSize;
  return {};
}

}  // namespace cryptoengine::crypto
