// The gRPC call counters of the served contract:
//   grpc_server_started_total, grpc_server_handled_total,
//   grpc_server_msg_received_total, grpc_server_msg_sent_total
// labelled by grpc_type, grpc_service, grpc_method (and grpc_code).
// Every series of every method exists from construction on, at zero.
#ifndef CRYPTO_ENGINE_RPC_CALL_METRICS_H_
#define CRYPTO_ENGINE_RPC_CALL_METRICS_H_

#include <grpcpp/support/status_code_enum.h>

#include <array>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "observability/metrics.h"
#include "observability/spans.h"

namespace google::protobuf {
class ServiceDescriptor;
}

namespace cryptoengine::rpc {

// "unary", "client_stream", "server_stream" or "bidi_stream".
struct MethodInfo {
  std::string service;
  std::string method;
  std::string type;
  std::string full_name;  // "package.Service/Method"
  // rpc.system, rpc.service and rpc.method of the method's server spans,
  // shared by all of them.
  std::shared_ptr<const std::vector<observability::spans::Attribute>>
      span_attributes;
};

class ServerMetrics {
 public:
  // Creates the series of every method of `service` in `registry`.
  ServerMetrics(observability::MetricsRegistry& registry,
                const google::protobuf::ServiceDescriptor& service);

  // The counters of one method. REQUIRES: `method` belongs to the service.
  class Method {
   public:
    void Started() { started_->Inc(); }
    void MessageReceived() { received_->Inc(); }
    void MessageSent() { sent_->Inc(); }
    void Handled(grpc::StatusCode code);
    const MethodInfo& info() const { return info_; }

   private:
    friend class ServerMetrics;
    MethodInfo info_;
    observability::Counter* started_ = nullptr;
    observability::Counter* received_ = nullptr;
    observability::Counter* sent_ = nullptr;
    // Indexed by status code (0..16).
    std::array<observability::Counter*, 17> handled_{};
  };

  Method& ForMethod(std::string_view method);

  // Calls started and not yet handled, over every method. Handled counts are
  // read before started ones, so a call that starts during the reading is
  // never missed.
  uint64_t Running() const;

 private:
  std::map<std::string, Method, std::less<>> methods_;
};

}  // namespace cryptoengine::rpc

#endif  // CRYPTO_ENGINE_RPC_CALL_METRICS_H_
