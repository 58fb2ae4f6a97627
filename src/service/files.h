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
#include <string>
#include <string_view>

#include "common/byte_stream.h"
#include "common/one_shot.h"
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

// The stream operations take over `Input` and read it on tasks of their own;
// they close it once their pipeline no longer needs it, so whoever feeds it
// then fails. `TotalSize` is the plaintext size the caller announces;
// `ChunkSize` the plaintext chunk size of the output, 0 or less meaning
// 65536.
struct ReEncryptFileStreamToSessionRequest {
  std::optional<service::Session> Session;
  int64_t TotalSize = 0;
  int64_t ChunkSize = 0;
  std::unique_ptr<ReadCloser> Input;  // a stored file under the storage key
  std::string EncryptionFormat;       // "v2", otherwise a "v1" sealed value
};

// `Output` gives the "v2" stream as the pipeline produces it, or fails with
// the pipeline's error. Destroying it closes it and waits until every task
// of the pipeline has left; a task waiting on `Input` leaves once Input's
// writer closes.
struct ReEncryptFileStreamToSessionResponse {
  int64_t TotalSize = 0;
  int64_t ChunkSize = 0;
  std::unique_ptr<ReadCloser> Output;
  int64_t StubSubstitutions = 0;
};

struct EncryptFileStreamToPersistentRequest {
  int64_t TotalSize = 0;
  int64_t ChunkSize = 0;
  std::unique_ptr<ReadCloser> Input;  // the plaintext
};

// As ReEncryptFileStreamToSessionResponse; besides, `FingerprintCh` receives
// the plaintext's fingerprint before the end of Output is signalled, and is
// closed without a value when the pipeline fails. `Fingerprint` and
// `HashVerified` stay empty: the fingerprint comes through the queue, and
// checking a caller's hash is the caller's business.
struct EncryptFileStreamToPersistentResponse {
  int64_t TotalSize = 0;
  int64_t ChunkSize = 0;
  std::unique_ptr<ReadCloser> Output;
  std::string Fingerprint;
  std::string KeyID;
  bool HashVerified = false;
  std::shared_ptr<OneShot<std::string>> FingerprintCh;
  int64_t StubSubstitutions = 0;
};

struct ReEncryptFileStreamToPersistentRequest {
  std::optional<service::Session> Session;
  int64_t TotalSize = 0;
  int64_t ChunkSize = 0;
  std::unique_ptr<ReadCloser> Input;  // a "v2" stream under the session key
};

using ReEncryptFileStreamToPersistentResponse =
    EncryptFileStreamToPersistentResponse;

}  // namespace cryptoengine::service

#endif  // CRYPTO_ENGINE_SERVICE_FILES_H_
