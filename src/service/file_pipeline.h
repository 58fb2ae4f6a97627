// The last stage of every file stream operation: sealing the plaintext into
// a "v2" stream that must hold exactly the announced number of bytes.
#ifndef CRYPTO_ENGINE_SERVICE_FILE_PIPELINE_H_
#define CRYPTO_ENGINE_SERVICE_FILE_PIPELINE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/byte_stream.h"
#include "common/error.h"
#include "crypto/scrambler.h"
#include "crypto/stream_sealer.h"

namespace cryptoengine::service {

// Seals plaintext handed over in pieces under one key. When `total_size` is
// 0 or more, the plaintext must hold exactly that many bytes: fewer or more
// fail with ErrSizeMismatch ("actual size does not match total_size:
// expected <total>, got <actual>" or "got at least <n>"), so a stream whose
// header lies about its size is never reported complete. A negative
// `total_size` announces no size: the stream, with that value in its
// header, holds everything given. Every failure is wrapped with `context`
// ("encrypting storage stream"); one of the stage feeding it with
// "<context>: reading source".
class ExactSealing {
 public:
  // The stream's header is written with the first Write or Close.
  static Result<ExactSealing> New(const crypto::Scrambler& key,
                                  int64_t total_size, int64_t chunk_size,
                                  const char* context);

  Status Write(std::span<const uint8_t> plaintext, ByteSink& out);
  // Gives the plaintext's fingerprint. Call once.
  Result<std::string> Close(ByteSink& out);

  // `failure` of the stage that feeds this one, in this stage's words.
  Error SourceFailed(const Error& failure) const;

 private:
  ExactSealing(std::unique_ptr<crypto::StreamEncryptor> encryptor,
               int64_t total_size, const char* context)
      : encryptor_(std::move(encryptor)),
        total_size_(total_size),
        context_(context) {}

  Status Begin(ByteSink& out);
  Error Failed(const Error& failure) const;

  std::unique_ptr<crypto::StreamEncryptor> encryptor_;
  std::optional<crypto::StreamSealer> sealer_;
  int64_t total_size_;
  const char* context_;
};

}  // namespace cryptoengine::service

#endif  // CRYPTO_ENGINE_SERVICE_FILE_PIPELINE_H_
