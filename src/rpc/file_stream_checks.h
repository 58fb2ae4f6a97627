// Checks of a file stream's request header, and of the caller's plaintext
// hash against the fingerprint of what was stored.
#ifndef CRYPTO_ENGINE_RPC_FILE_STREAM_CHECKS_H_
#define CRYPTO_ENGINE_RPC_FILE_STREAM_CHECKS_H_

#include <grpcpp/support/status.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace cryptoengine::rpc {

// The chunk size to use: 0 gives 65536, 1024..1048576 stand. Anything else
// is INVALID_ARGUMENT "chunk_size must be between 1024 and 1048576, got <n>".
grpc::Status validateChunkSize(uint32_t chunk_size, uint32_t* checked);

// INVALID_ARGUMENT "total_size must be >= 0 (got <n>)" for a negative size.
grpc::Status validateTotalSize(int64_t total_size);

// "" and "v1" give "v1", "v2" gives "v2"; anything else is INVALID_ARGUMENT
// "unknown encryption_format: "<text>" (expected v1 or v2)".
grpc::Status parseEncryptionFormat(std::string_view format,
                                   std::string* parsed);

// The header of a to-session stream: the format first; for "v2" then the
// chunk size and the total size; for "v1" neither is checked and the chunk
// size becomes 0 (the default).
grpc::Status validateToSessionParams(std::string_view format,
                                     uint32_t chunk_size, int64_t total_size,
                                     std::string* parsed_format,
                                     uint32_t* checked_chunk_size);

// True exactly when `hash` is 32 bytes whose lowercase hex digits are the
// first 64 characters of `fingerprint` (its SHA-256 part).
bool verifyHash(std::string_view hash, std::string_view fingerprint);

}  // namespace cryptoengine::rpc

#endif  // CRYPTO_ENGINE_RPC_FILE_STREAM_CHECKS_H_
