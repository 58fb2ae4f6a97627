// The byte layout of the "v2" stream format (see stream_encryptor.h), shared
// by its writer and its reader. Internal to the crypto module.
#ifndef CRYPTO_ENGINE_CRYPTO_STREAM_FORMAT_H_
#define CRYPTO_ENGINE_CRYPTO_STREAM_FORMAT_H_

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "crypto/aes_gcm.h"
#include "crypto/stream_encryptor.h"

namespace cryptoengine::crypto::stream_format {

inline constexpr size_t kTagSize = AesGcm::kTagSize;
inline constexpr size_t kLengthSize = 4;
using Nonce = std::array<uint8_t, AesGcm::kNonceSize>;

inline void PutBigEndian(uint64_t v, std::span<uint8_t> out) {
  for (size_t k = out.size(); k-- > 0; v >>= 8) {
    out[k] = static_cast<uint8_t>(v);
  }
}

inline uint64_t GetBigEndian(std::span<const uint8_t> in) {
  uint64_t v = 0;
  for (uint8_t b : in) v = v << 8 | b;
  return v;
}

// Chunk i is sealed under the file nonce with bytes 4..11 XORed with i.
inline Nonce ChunkNonce(const Nonce& file_nonce, uint64_t index) {
  Nonce nonce = file_nonce;
  for (size_t k = 0; k < 8; ++k) {
    nonce[4 + k] ^= static_cast<uint8_t>(index >> (56 - 8 * k));
  }
  return nonce;
}

// Associated data of chunk i: i, then 0x01 for the last chunk, 0x00 before.
inline std::array<uint8_t, 9> ChunkAad(uint64_t index, bool last) {
  std::array<uint8_t, 9> aad;
  PutBigEndian(index, std::span(aad).first(8));
  aad[8] = last ? 0x01 : 0x00;
  return aad;
}

// The number of chunks a stream of `total_size` bytes has, or -1 when the
// size is unknown (negative).
inline int64_t ChunkCount(int64_t total_size, uint32_t chunk_size) {
  if (total_size < 0) return -1;
  if (total_size == 0) return 1;
  return total_size / chunk_size + (total_size % chunk_size != 0 ? 1 : 0);
}

inline bool ChunkSizeInRange(int64_t chunk_size) {
  return chunk_size >= kMinChunkSize && chunk_size <= kMaxChunkSize;
}

// A buffer of `size` bytes left uninitialised: it is always written first.
inline std::unique_ptr<uint8_t[]> NewBuffer(size_t size) {
  return std::make_unique_for_overwrite<uint8_t[]>(size);
}

}  // namespace cryptoengine::crypto::stream_format

#endif  // CRYPTO_ENGINE_CRYPTO_STREAM_FORMAT_H_
