#include "common/random_bytes.h"

#include <openssl/rand.h>

#include <cstring>
#include <random>

namespace cryptoengine {
namespace {

class RandomBlock {
 public:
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

}  // namespace

void TakeRandomBytes(uint8_t* out, size_t size) {
  thread_local RandomBlock block;
  block.Take(out, size);
}

}  // namespace cryptoengine
