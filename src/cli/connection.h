// How the command line reaches the service: the gRPC address, plaintext or
// TLS (server authenticated against --cacert; with --cert and --key the
// client shows its own certificate), and the time limit of each call.
#ifndef CRYPTO_ENGINE_CLI_CONNECTION_H_
#define CRYPTO_ENGINE_CLI_CONNECTION_H_

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <vector>

#include "cli/flags.h"
#include "common/error.h"

namespace cryptoengine::cli {

// --addr, --cacert, --cert, --key, --timeout.
std::vector<FlagSpec> ConnectionFlags();

struct Connection {
  std::shared_ptr<grpc::Channel> channel;
  std::chrono::seconds timeout{10};

  // A context whose deadline is `timeout` from now.
  std::unique_ptr<grpc::ClientContext> NewContext() const;
};

// Fails when a certificate or key file does not read, --cert comes without
// --key (or the other way round), or --cert without --cacert.
Result<Connection> Connect(const Flags& flags);

}  // namespace cryptoengine::cli

#endif  // CRYPTO_ENGINE_CLI_CONNECTION_H_
