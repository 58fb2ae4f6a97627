/*
 * Validates the header fields of a file stream and compares a caller's hash with a stored
 * fingerprint. The header checks return a status and write the value to use through a pointer;
 * validateToSessionParams chains them and stops at the first refusal. verifyHash stands apart and
 * answers with a plain bool.
 */
#include "rpc/file_stream_checks.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "common/quote.h"
#include "crypto/stream_encryptor.h"

namespace cryptoengine::rpc {

grpc::Status validateChunkSize(uint32_t chunk_size, uint32_t* checked) {
  // Zero is handled before the range test, which would otherwise refuse it as below the minimum.
  if (chunk_size == 0) {
    *checked = crypto::kDefaultChunkSize;
    return grpc::Status::OK;
  }
  if (chunk_size < crypto::kMinChunkSize ||
      chunk_size > crypto::kMaxChunkSize) {
    return grpc::Status(
        grpc::StatusCode::INVALID_ARGUMENT,
        fmt::format("chunk_size must be between {} and {}, got {}",
                    crypto::kMinChunkSize, crypto::kMaxChunkSize, chunk_size));
  }
  *checked = chunk_size;
  return grpc::Status::OK;
}

grpc::Status validateTotalSize(int64_t total_size) {
  if (total_size >= 0) return grpc::Status::OK;
  return grpc::Status(
      grpc::StatusCode::INVALID_ARGUMENT,
      fmt::format("total_size must be >= 0 (got {})", total_size));
}

grpc::Status parseEncryptionFormat(std::string_view format,
                                   std::string* parsed) {
  if (format.empty() || format == "v1" || format == "v2") {
    *parsed = format.empty() ? "v1" : std::string(format);
    return grpc::Status::OK;
  }
  return grpc::Status(
      grpc::StatusCode::INVALID_ARGUMENT,
      fmt::format("unknown encryption_format: {} (expected v1 or v2)",
                  Quote(format)));
}

grpc::Status validateToSessionParams(std::string_view format,
                                     uint32_t chunk_size, int64_t total_size,
                                     std::string* parsed_format,
                                     uint32_t* checked_chunk_size) {
  if (grpc::Status s = parseEncryptionFormat(format, parsed_format); !s.ok()) {
    return s;
  }
  // The test uses the parsed format, so an empty one, already turned into "v1", takes this branch
  // too.
  if (*parsed_format == "v1") {
    *checked_chunk_size = 0;
    return grpc::Status::OK;
  }
  if (grpc::Status s = validateChunkSize(chunk_size, checked_chunk_size);
      !s.ok()) {
    return s;
  }
  // The chunk size is already written when this check refuses: "v2" with sizes 0 and -1 stores the
  // default and still fails. The outputs count only when the status is OK.
  return validateTotalSize(total_size);
}

bool verifyHash(std::string_view hash, std::string_view fingerprint) {
  constexpr size_t kHashSize = 32;
  // The length test also guards the comparison below, which reads 64 characters of the
  // fingerprint; characters after those are ignored.
  if (hash.size() != kHashSize || fingerprint.size() < 2 * kHashSize) {
    return false;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  char hex[2 * kHashSize];
  for (size_t i = 0; i < kHashSize; ++i) {
    // A plain char may be signed, and a negative value would index outside kHex. As unsigned, 0xe3
    // gives indexes 14 and 3, so "e3".
    const auto b = static_cast<uint8_t>(hash[i]);
    hex[2 * i] = kHex[b >> 4];
    hex[2 * i + 1] = kHex[b & 0xf];
  }
  // CRYPTO_memcmp takes the same time wherever the first difference lies. It goes by length, so
  // hex needs no terminating null.
  return CRYPTO_memcmp(hex, fingerprint.data(), sizeof(hex)) == 0;
}

}  // namespace cryptoengine::rpc
