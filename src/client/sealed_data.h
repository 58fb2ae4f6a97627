// Opening what the service sealed under a session key: payloads in path
// form and "v2" streams read piece by piece. Single values and whole "v1"
// files open with the session Scrambler's own Decrypt / DecodeAndDecrypt.
#ifndef CRYPTO_ENGINE_CLIENT_SEALED_DATA_H_
#define CRYPTO_ENGINE_CLIENT_SEALED_DATA_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/byte_stream.h"
#include "common/error.h"
#include "crypto/decrypter.h"
#include "crypto/stream_opener.h"

namespace cryptoengine::client {

// `payload` with every string value at `paths` that looks sealed (standard
// base64 of a sealed value) replaced by its plaintext, as the service's
// path walk selects them; every other byte is kept. Unlike the service,
// which puts a stub text in place of a value that does not open, this fails
// with "opening value: %w".
Result<std::string> OpenPaths(const crypto::Decrypter& key,
                              std::string_view payload,
                              std::span<const std::string> paths);

// Opens a "v2" stream handed over in pieces, and checks at its end the
// fingerprint the service reported for it.
//
// Not thread-safe.
class StreamReader {
 public:
  // `expected_fingerprint` empty: only the stream's own checks apply.
  static Result<StreamReader> New(const crypto::Decrypter& key,
                                  std::string expected_fingerprint);

  // Takes stream bytes from the front of `data` and writes the plaintext of
  // each authenticated chunk to `sink`; as StreamOpener::Write.
  Result<size_t> Write(std::span<const uint8_t> data, ByteSink& sink);

  // The end of the bytes: fails as StreamOpener::Close does for a stream
  // cut short, and with "fingerprint mismatch: want <expected>, got <actual>".
  Result<crypto::StreamResult> Close();

 private:
  StreamReader(crypto::StreamOpener opener, std::string expected)
      : opener_(std::move(opener)), expected_(std::move(expected)) {}

  crypto::StreamOpener opener_;
  std::string expected_;
};

// Reads the whole "v2" stream in `source` into `sink` through a
// StreamReader.
Result<crypto::StreamResult> ReadStream(const crypto::Decrypter& key,
                                        ByteSource& source, ByteSink& sink,
                                        std::string expected_fingerprint = {});

}  // namespace cryptoengine::client

#endif  // CRYPTO_ENGINE_CLIENT_SEALED_DATA_H_
