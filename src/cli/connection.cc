/*
 * Turns the connection flags into a gRPC channel and a per-call time limit. Connect checks which
 * flags go together, reads the PEM files and builds the credentials, and each call then takes its
 * own context from NewContext.
 */
#include "cli/connection.h"

#include "cli/files.h"

namespace cryptoengine::cli {

// The defaults in the help text are only words. The values that take effect are in Connect, so
// change both together.
std::vector<FlagSpec> ConnectionFlags() {
  return {
      {"addr", "HOST:PORT", "the service's gRPC address (127.0.0.1:50051)"},
      {"cacert", "FILE", "PEM CA certificates: use TLS and check the service"},
      {"cert", "FILE", "PEM client certificate for mutual TLS (with --key)"},
      {"key", "FILE", "PEM private key of --cert"},
      {"timeout", "SECONDS", "time limit of each call (10)"},
  };
}

std::unique_ptr<grpc::ClientContext> Connection::NewContext() const {
  auto ctx = std::make_unique<grpc::ClientContext>();
  // The deadline is a point in time, not a duration, so a context made long before its call has
  // already used up part of the limit.
  ctx->set_deadline(std::chrono::system_clock::now() + timeout);
  return ctx;
}

Result<Connection> Connect(const Flags& flags) {
  Result<int> timeout = flags.GetInt("timeout", 10, 1, 86400);
  if (!timeout) return Fail(timeout.error());
  if (flags.Has("cert") != flags.Has("key")) {
    return Fail("--cert and --key go together");
  }
  // A client certificate is only used inside the TLS branch below, which --cacert switches on.
  if (flags.Has("cert") && !flags.Has("cacert")) {
    return Fail("--cert needs --cacert");
  }
  std::shared_ptr<grpc::ChannelCredentials> credentials =
      grpc::InsecureChannelCredentials();
  if (flags.Has("cacert")) {
    grpc::SslCredentialsOptions options;
    Result<std::string> ca = ReadWholeFile(flags.Get("cacert"));
    if (!ca) return Fail(ca.error());
    options.pem_root_certs = std::move(*ca);
    if (flags.Has("cert")) {
      Result<std::string> cert = ReadWholeFile(flags.Get("cert"));
      if (!cert) return Fail(cert.error());
      Result<std::string> key = ReadWholeFile(flags.Get("key"));
      if (!key) return Fail(key.error());
      options.pem_cert_chain = std::move(*cert);
      options.pem_private_key = std::move(*key);
    }
    credentials = grpc::SslCredentials(options);
  }
  Connection connection;
  // Creating a channel does not wait for a connection, so an unreachable service shows up in the
  // first call and not here.
  connection.channel =
      grpc::CreateChannel(flags.Get("addr", "127.0.0.1:50051"), credentials);
  connection.timeout = std::chrono::seconds(*timeout);
  return connection;
}

}  // namespace cryptoengine::cli
