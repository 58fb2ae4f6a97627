#include "observability/trace_ids.h"

#include <openssl/rand.h>

#include <cstring>
#include <random>

namespace cryptoengine::observability {
namespace {

// xoshiro256**: 64 fast, well-spread bits per step.
class Generator {
 public:
  Generator() {
    if (RAND_bytes(reinterpret_cast<uint8_t*>(state_), sizeof state_) != 1) {
      // The generator failed (it never does once seeded): take the operating
      // system's entropy instead.
      std::random_device device;
      for (uint64_t& word : state_) {
        word = (uint64_t{device()} << 32) | device();
      }
    }
    // An all-zero state would only ever give zeros.
    if ((state_[0] | state_[1] | state_[2] | state_[3]) == 0) state_[0] = 1;
  }

  uint64_t Next() {
    const uint64_t result = Rotl(state_[1] * 5, 7) * 9;
    const uint64_t t = state_[1] << 17;
    state_[2] ^= state_[0];
    state_[3] ^= state_[1];
    state_[1] ^= state_[2];
    state_[0] ^= state_[3];
    state_[2] ^= t;
    state_[3] = Rotl(state_[3], 45);
    return result;
  }

 private:
  static uint64_t Rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

  uint64_t state_[4];
};

// A non-zero word from this thread's generator.
uint64_t NextNonZero() {
  thread_local Generator generator;
  uint64_t word;
  do {
    word = generator.Next();
  } while (word == 0);
  return word;
}

}  // namespace

std::array<uint8_t, 16> NewTraceID() {
  const uint64_t words[2] = {NextNonZero(), NextNonZero()};
  std::array<uint8_t, 16> id;
  std::memcpy(id.data(), words, id.size());
  return id;
}

std::array<uint8_t, 8> NewSpanID() {
  const uint64_t word = NextNonZero();
  std::array<uint8_t, 8> id;
  std::memcpy(id.data(), &word, id.size());
  return id;
}

}  // namespace cryptoengine::observability
