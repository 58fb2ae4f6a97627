// Who may call which methods of the contract (Listen.grpc.tls.authorization).
//
// - A rule names callers by the names of their verified certificates (see
//   CallerNames: "uri:...", "dns:...", "cn:..."), matched exactly, and the
//   methods they may call: full names
//   ("qm_crypto_engine.CryptoEngineService/CreateSession") or groups (see
//   MethodGroups).
// - A call is allowed when one rule names one of its caller's names and its
//   method; otherwise it ends PERMISSION_DENIED "caller <name> may not call
//   <full method name>", <name> being the caller's first name.
// - Rules need callers with verified certificates: New refuses them unless
//   the port requires client certificates.
// The rules are immutable once built; thread-safe.
#ifndef CRYPTO_ENGINE_RPC_CALLER_AUTHORIZATION_H_
#define CRYPTO_ENGINE_RPC_CALLER_AUTHORIZATION_H_

#include <grpcpp/server_context.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "config/config.h"
#include "rpc/caller_names.h"

namespace cryptoengine::rpc {

// The groups of methods rules may name, each with the full names of its
// methods. Every method of the contract is in exactly one group.
const std::map<std::string, std::vector<std::string>, std::less<>>&
MethodGroups();

class CallerAuthorization {
 public:
  // Null when `tls` has no rules: every caller may call every method.
  // Failures name the key:
  //   "Listen.grpc.tls.authorization: rules need isEnabled and
  //    requireClientCert",
  //   "Listen.grpc.tls.authorization[<i>].callers: empty",
  //   "Listen.grpc.tls.authorization[<i>].callers: "x" is not uri:, dns: or
  //    cn: and a name",
  //   "Listen.grpc.tls.authorization[<i>].methods: empty",
  //   "Listen.grpc.tls.authorization[<i>].methods: unknown method or group
  //    "x"".
  static Result<std::unique_ptr<const CallerAuthorization>> New(
      const config::GRPCServerTLSConfig& tls);

  struct Decision {
    std::string name;     // the caller's first name, or "(unnamed)"
    grpc::Status status;  // OK or PERMISSION_DENIED
  };

  // Whether the caller known by `names` may call `method` (its full name).
  Decision Check(const std::vector<std::string>& names,
                 std::string_view method) const;

  // The same for a call, whose caller's names come from the certificate in
  // its auth context (see CallerNameCache).
  Decision Check(const grpc::ServerContextBase& call,
                 std::string_view method) const;

 private:
  using Names = std::set<std::string, std::less<>>;
  explicit CallerAuthorization(
      std::map<std::string, Names, std::less<>> allowed)
      : allowed_(std::move(allowed)) {}

  // Full method name -> the caller names that may call it.
  const std::map<std::string, Names, std::less<>> allowed_;
  mutable CallerNameCache names_of_certificates_;
};

}  // namespace cryptoengine::rpc

#endif  // CRYPTO_ENGINE_RPC_CALLER_AUTHORIZATION_H_
