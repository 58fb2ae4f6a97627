// Decrypter: what opening sealed data needs, whether one key opens it (a
// Scrambler) or any of several (StorageKeys). Code that only opens takes a
// Decrypter, so the same walk serves session keys and the storage keys.
//
// Implementations are immutable and safe for concurrent use.
#ifndef CRYPTO_ENGINE_CRYPTO_DECRYPTER_H_
#define CRYPTO_ENGINE_CRYPTO_DECRYPTER_H_

#include <string>
#include <string_view>

#include "common/byte_stream.h"
#include "common/error.h"
#include "crypto/stream_encryptor.h"
#include "crypto/stream_opener.h"

namespace cryptoengine::crypto {

class Decrypter {
 public:
  virtual ~Decrypter() = default;

  // The plaintext of a sealed value (nonce || ciphertext || tag).
  virtual Result<std::string> Decrypt(std::string_view sealed) const = 0;

  // Decrypt of the base64 `text`; a decoding error is returned unwrapped.
  virtual Result<std::string> DecodeAndDecrypt(std::string_view text) const = 0;

  // An opener of "v2" streams sealed under this key.
  virtual Result<StreamOpener> OpenStream() const = 0;

  // Writes the plaintext of the "v2" stream in `source` to `sink`.
  Result<StreamResult> DecryptStream(ByteSource& source, ByteSink& sink) const {
    Result<StreamOpener> opener = OpenStream();
    if (!opener) return Fail(opener.error());
    return ReadStream(*opener, source, sink);
  }
};

}  // namespace cryptoengine::crypto

#endif  // CRYPTO_ENGINE_CRYPTO_DECRYPTER_H_
