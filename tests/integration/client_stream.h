// The client's side of the chunked "v2" file stream, written directly on
// OpenSSL so that the tests check the service against an independent
// implementation. Layout: version 1 (u8), chunk size (u32), file nonce (12),
// total size (i64), then per chunk i a u32 length and AES-256-GCM ciphertext
// || tag under the file nonce with bytes 4..11 XORed with i, and associated
// data i (u64) || (last ? 1 : 0). Integers are big-endian.
#ifndef CRYPTO_ENGINE_TESTS_INTEGRATION_CLIENT_STREAM_H_
#define CRYPTO_ENGINE_TESTS_INTEGRATION_CLIENT_STREAM_H_

#include <openssl/evp.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace cryptoengine::testing {

// A whole stream of `plaintext` under `key` (32 bytes), announcing
// `total_size` (the plaintext's size unless given).
std::string SealStream(const std::string& key, const std::string& plaintext,
                       uint32_t chunk_size, int64_t total_size = -1);

// Opens a stream fed in pieces of any size, handing each authenticated
// chunk's plaintext to `sink` as soon as it is opened, so that a stream of
// any length is checked in constant memory.
class StreamOpener {
 public:
  StreamOpener(const std::string& key,
               std::function<void(const std::string&)> sink);
  ~StreamOpener();

  // False once the stream has failed to parse or authenticate.
  bool Feed(const std::string& piece);
  // True when the stream was complete, authentic and of its announced size,
  // with nothing after its last chunk.
  bool Finish();

  uint32_t chunk_size() const { return chunk_size_; }
  int64_t total_size() const { return total_size_; }

 private:
  bool Step();

  std::string key_;
  std::function<void(const std::string&)> sink_;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx_;
  std::string pending_;
  bool header_read_ = false;
  bool failed_ = false;
  bool done_ = false;
  uint32_t chunk_size_ = 0;
  int64_t total_size_ = 0;
  std::string nonce_;
  uint64_t index_ = 0;
  uint64_t last_index_ = 0;
  int64_t opened_ = 0;
};

// The plaintext of a whole stream; "<failed>" when it does not open.
std::string OpenStream(const std::string& key, const std::string& stream);

}  // namespace cryptoengine::testing

#endif  // CRYPTO_ENGINE_TESTS_INTEGRATION_CLIENT_STREAM_H_
