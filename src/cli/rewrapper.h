// Moves one stored item from a previous storage key to the current one
// through a session of its own, as the service's rotation asks: the stored
// form goes to the session (opened with any configured key) and straight
// back to storage (sealed with the current key). The session's private key
// is never needed, since the session-sealed data only passes through.
//
// A payload is refused unless both calls report that every value opened
// (trailer "x-stub-substitutions: 0"): a value that opens under no
// configured key would come back as the stub text.
//
// Thread-safe: calls share one channel and one session.
#ifndef CRYPTO_ENGINE_CLI_REWRAPPER_H_
#define CRYPTO_ENGINE_CLI_REWRAPPER_H_

#include <memory>
#include <string>
#include <vector>

#include "cli/connection.h"
#include "common/error.h"
#include "proto/grpc/crypto_engine_service.grpc.pb.h"

namespace cryptoengine::cli {

class Rewrapper {
 public:
  // Creates the session. Fails as CreateSession (new_session.h).
  static Result<Rewrapper> New(Connection connection);

  // The payload (path form: sealed values at `paths`) sealed anew.
  Result<std::string> Payload(const std::string& payload,
                              const std::vector<std::string>& paths) const;

  // The stored file at `in` ("v1" one sealed value, or a "v2" stream)
  // written to `out` as a "v2" stream under the current key; `between`
  // holds the session-sealed stream meanwhile and is removed. Gives the
  // fingerprint of the plaintext.
  Result<std::string> File(const std::string& in, bool v2,
                           const std::string& between,
                           const std::string& out) const;

 private:
  Rewrapper(Connection connection, qm_crypto_engine::Session session);

  Connection connection_;
  std::unique_ptr<qm_crypto_engine::CryptoEngineService::Stub> stub_;
  qm_crypto_engine::Session session_;
};

}  // namespace cryptoengine::cli

#endif  // CRYPTO_ENGINE_CLI_REWRAPPER_H_
