/*
 * Opens data sealed under a session key, either as chosen string values inside a payload or as a
 * stream. Both stream routes, the piecewise StreamReader and the one-call ReadStream, drive a
 * StreamOpener obtained from the key and finish in CheckFingerprint. Plaintext reaches the sink
 * before that last comparison, so output is provisional until the final result is a success.
 */
#include "client/sealed_data.h"

#include <array>

#include "crypto/looks_encrypted.h"
#include "json/path_transformer.h"

namespace cryptoengine::client {
namespace {

// A failed result passes through unchanged, so the stream's own error wins over a mismatch; an
// empty `expected` turns the comparison off.
Result<crypto::StreamResult> CheckFingerprint(
    Result<crypto::StreamResult> result, std::string_view expected) {
  if (result && !expected.empty() && result->Fingerprint != expected) {
    return Fail(Error("fingerprint mismatch: want " + std::string(expected) +
                      ", got " + result->Fingerprint));
  }
  return result;
}

}  // namespace

Result<std::string> OpenPaths(const crypto::Decrypter& key,
                              std::string_view payload,
                              std::span<const std::string> paths) {
  auto open = [&key](std::string_view value) -> Result<std::string> {
    // Values that do not look sealed come back as they are, so the paths may select a mix of plain
    // and sealed strings.
    if (!crypto::looksLikeBase64Encrypted(value)) return std::string(value);
    Result<std::string> plain = key.DecodeAndDecrypt(value);
    if (!plain) return Wrap("opening value", plain.error());
    return plain;
  };
  return json::TransformPaths(payload, paths, open);
}

Result<StreamReader> StreamReader::New(const crypto::Decrypter& key,
                                       std::string expected_fingerprint) {
  Result<crypto::StreamOpener> opener = key.OpenStream();
  if (!opener) return Fail(opener.error());
  return StreamReader(std::move(*opener), std::move(expected_fingerprint));
}

Result<size_t> StreamReader::Write(std::span<const uint8_t> data,
                                   ByteSink& sink) {
  return opener_.Write(data, sink);
}

Result<crypto::StreamResult> StreamReader::Close() {
  return CheckFingerprint(opener_.Close(), expected_);
}

Result<crypto::StreamResult> ReadStream(const crypto::Decrypter& key,
                                        ByteSource& source, ByteSink& sink,
                                        std::string expected_fingerprint) {
  Result<crypto::StreamOpener> opener = key.OpenStream();
  if (!opener) return Fail(opener.error());
  Result<crypto::StreamResult> result =
      crypto::ReadStream(*opener, source, sink);
  if (!result) return result;
  // One more read must report the end: a count of 0 passes, even a single extra byte is an error.
  // The buffer holds one byte because Read must not be given an empty span.
  std::array<uint8_t, 1> extra;
  Result<size_t> more = source.Read(extra);
  if (!more) return Wrap("reading after the stream", more.error());
  if (*more != 0) return Fail(Error("data after the end of the stream"));
  return CheckFingerprint(std::move(result), expected_fingerprint);
}

}  // namespace cryptoengine::client
