#include "observability/trace_ids.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <random>

namespace cryptoengine::observability {
namespace {

class RandomBlock {
 public:
  // Fills `out` with the next `size` random bytes of this thread's block.
  void Take(uint8_t* out, size_t size) {
    if (used_ + size > sizeof block_) Refill();
    std::memcpy(out, block_ + used_, size);
    used_ += size;
  }

 private:
  void Refill() {
    if (RAND_bytes(block_, sizeof block_) != 1) {
      // The generator failed (it never does once seeded): take the
      // operating system's entropy instead.
      std::random_device device;
      for (uint8_t& b : block_) b = static_cast<uint8_t>(device());
    }
    used_ = 0;
  }

  uint8_t block_[4096];
  size_t used_ = sizeof block_;
};

template <size_t N>
std::array<uint8_t, N> NewID() {
  thread_local RandomBlock random;
  std::array<uint8_t, N> id;
  do {
    random.Take(id.data(), N);
  } while (std::all_of(id.begin(), id.end(), [](uint8_t b) { return b == 0; }));
  return id;
}

}  // namespace

std::array<uint8_t, 16> NewTraceID() { return NewID<16>(); }
std::array<uint8_t, 8> NewSpanID() { return NewID<8>(); }

}  // namespace cryptoengine::observability
