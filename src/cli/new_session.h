// A session of the command line's own: a new key pair, CreateSession, and
// the check of the returned session against the key.
#ifndef CRYPTO_ENGINE_CLI_NEW_SESSION_H_
#define CRYPTO_ENGINE_CLI_NEW_SESSION_H_

#include <string>

#include "cli/connection.h"
#include "client/session_key.h"
#include "common/error.h"
#include "proto/grpc/crypto_engine_service.pb.h"

namespace cryptoengine::cli {

struct NewSession {
  client::SessionKey key;
  qm_crypto_engine::Session session;
};

// Fails with "CreateSession: <status>" or "checking the session: <cause>".
Result<NewSession> CreateSession(const Connection& connection,
                                 const std::string& user_id);

}  // namespace cryptoengine::cli

#endif  // CRYPTO_ENGINE_CLI_NEW_SESSION_H_
