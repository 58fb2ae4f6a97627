// A saved session: the session record the service returned (in the
// protobuf JSON mapping) and the client's private key, in one JSON file
// created with mode 0600:
//   {"session": {"id": ..., "user_id": ..., ...}, "private_key": "<base64>"}
#ifndef CRYPTO_ENGINE_CLI_SESSION_FILE_H_
#define CRYPTO_ENGINE_CLI_SESSION_FILE_H_

#include <memory>
#include <string>

#include "client/session_key.h"
#include "common/error.h"
#include "crypto/scrambler.h"
#include "proto/grpc/crypto_engine_service.pb.h"

namespace cryptoengine::cli {

struct SavedSession {
  qm_crypto_engine::Session session;
  std::unique_ptr<crypto::Scrambler> key;  // the session key, checked
};

// Writes a new file at `path`; fails if one is there.
Status SaveSession(const std::string& path,
                   const qm_crypto_engine::Session& session,
                   const client::SessionKey& key);

// Reads and checks a saved session. Fails with "reading <path>: ...",
// "<path>: not a saved session: ..." or as SessionKey::Open.
Result<SavedSession> LoadSession(const std::string& path);

}  // namespace cryptoengine::cli

#endif  // CRYPTO_ENGINE_CLI_SESSION_FILE_H_
