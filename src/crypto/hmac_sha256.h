// HMAC-SHA-256 over one fixed key.
//
// Immutable and safe for concurrent use: each call borrows an already keyed
// context from the object's pool, so a call does no key setup and no
// allocation. Destroying the object wipes the key and every pooled context.
#ifndef CRYPTO_ENGINE_CRYPTO_HMAC_SHA256_H_
#define CRYPTO_ENGINE_CRYPTO_HMAC_SHA256_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "common/error.h"

namespace cryptoengine::crypto {

class HmacSha256 {
 public:
  static constexpr size_t kSize = 32;
  using Mac = std::array<uint8_t, kSize>;

  // Any key length is accepted. Fails only if the library cannot set up HMAC.
  static Result<HmacSha256> New(std::span<const uint8_t> key);

  HmacSha256(HmacSha256&&) noexcept;
  HmacSha256& operator=(HmacSha256&&) noexcept;
  ~HmacSha256();

  // The 32-byte MAC of `data`. Fails only if the library does.
  Result<Mac> Compute(std::span<const uint8_t> data) const;

 private:
  struct State;
  explicit HmacSha256(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
};

}  // namespace cryptoengine::crypto

#endif  // CRYPTO_ENGINE_CRYPTO_HMAC_SHA256_H_
