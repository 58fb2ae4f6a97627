// Records of the file operations: whole files in one value ("v1" sealed
// values) and files of any size as byte streams (the chunked "v2" format).
//
// `StubSubstitutions` answers, as the text operations do, how many values
// were replaced by the stub text. For a file it is always 0: a file opens
// whole or fails the call, and nothing of it is ever replaced.
#ifndef CRYPTO_ENGINE_SERVICE_FILES_H_
#define CRYPTO_ENGINE_SERVICE_FILES_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/byte_stream.h"
#include "common/error.h"
#include "service/session.h"

namespace cryptoengine::service {

// The unary requests view the caller's file, which must stay alive for the
// call: a file may be as large as a message, and is read, never kept.
struct ReEncryptFileToSessionRequest {
  std::optional<service::Session> Session;
  std::string_view Data;  // sealed under the storage key
};

struct ReEncryptFileToSessionResponse {
  std::string Data;  // sealed under the session key
  int64_t StubSubstitutions = 0;
};

struct EncryptFileToPersistentRequest {
  std::string_view Data;  // the plain file
};

struct EncryptFileToPersistentResponse {
  std::string Data;  // sealed under the storage key
  std::string Fingerprint;
  std::string KeyID;
  int64_t StubSubstitutions = 0;
};

struct ReEncryptFileToPersistentRequest {
  std::optional<service::Session> Session;
  std::string_view Data;  // sealed under the session key
};

using ReEncryptFileToPersistentResponse = EncryptFileToPersistentResponse;

// A file stream in progress. The request's data is handed to Write piece by
// piece, in order, and the response's bytes go to the sink as soon as they
// are ready: a chunk is sealed (or opened) as soon as its last byte
// arrives, so an operation holds a chunk or two, never the file (a "v1"
// value, read whole, excepted). Not thread-safe: one caller feeds it.
class FileStreamOperation {
 public:
  virtual ~FileStreamOperation() = default;

  // Takes request data from the front of `data`. Fewer bytes than given are
  // taken only when the stream being opened has ended before them: the rest
  // belongs to no stream. A failure ends the operation; what was written
  // before it stays written.
  virtual Result<size_t> Write(std::span<const uint8_t> data,
                               ByteSink& out) = 0;

  // The end of the request's data: writes the rest of the response and
  // gives the fingerprint of the plaintext. Call once, unless Write failed.
  virtual Result<std::string> Close(ByteSink& out) = 0;
};

// `TotalSize` is the plaintext size the caller announces; `ChunkSize` the
// plaintext chunk size of the output, 0 or less meaning 65536.
struct ReEncryptFileStreamToSessionRequest {
  std::optional<service::Session> Session;
  int64_t TotalSize = 0;
  int64_t ChunkSize = 0;
  std::string EncryptionFormat;  // "v2", otherwise a "v1" sealed value
};

// The operation reads a stored file under the storage key and writes the
// "v2" stream under the session key.
struct ReEncryptFileStreamToSessionResponse {
  int64_t TotalSize = 0;
  int64_t ChunkSize = 0;
  std::unique_ptr<FileStreamOperation> Operation;
  int64_t StubSubstitutions = 0;
};

struct EncryptFileStreamToPersistentRequest {
  int64_t TotalSize = 0;
  int64_t ChunkSize = 0;
};

// The operation reads the plaintext (or a "v2" stream under the session
// key) and writes the "v2" stream under the storage key named by `KeyID`.
struct EncryptFileStreamToPersistentResponse {
  int64_t TotalSize = 0;
  int64_t ChunkSize = 0;
  std::unique_ptr<FileStreamOperation> Operation;
  std::string KeyID;
  int64_t StubSubstitutions = 0;
};

struct ReEncryptFileStreamToPersistentRequest {
  std::optional<service::Session> Session;
  int64_t TotalSize = 0;
  int64_t ChunkSize = 0;
};

using ReEncryptFileStreamToPersistentResponse =
    EncryptFileStreamToPersistentResponse;

}  // namespace cryptoengine::service

#endif  // CRYPTO_ENGINE_SERVICE_FILES_H_
