/*
 * Turns a service descriptor into a table of ready counter pointers, one entry per method, and
 * works out how many calls are still open. The constructor does the label lookups once, so
 * counting an event later is only a pointer dereference and an increment. The table does not
 * change after construction, and ForMethod hands out references into it. Running relies on each
 * started call being handled exactly once.
 */
#include "rpc/call_metrics.h"

#include <google/protobuf/descriptor.h>

#include <cstdlib>

#include "grpcclient/status.h"

namespace cryptoengine::rpc {
namespace {

std::string MethodType(const google::protobuf::MethodDescriptor& m) {
  // Both directions must be tested together first, or a bidirectional method would be reported as
  // "client_stream".
  if (m.client_streaming() && m.server_streaming()) return "bidi_stream";
  if (m.client_streaming()) return "client_stream";
  if (m.server_streaming()) return "server_stream";
  return "unary";
}

}  // namespace

void ServerMetrics::Method::Handled(grpc::StatusCode code) {
  const auto i = static_cast<size_t>(code);
  // A status can carry a number outside 0..16 through a cast; it is counted as UNKNOWN instead of
  // indexing past the array.
  handled_[i < handled_.size() ? i : size_t{grpc::StatusCode::UNKNOWN}]->Inc();
}

ServerMetrics::ServerMetrics(
    observability::MetricsRegistry& registry,
    const google::protobuf::ServiceDescriptor& service) {
  auto& started =
      registry.Counter("grpc_server_started_total",
                       "Total number of RPCs started on the server.",
                       {"grpc_type", "grpc_service", "grpc_method"});
  auto& handled = registry.Counter(
      "grpc_server_handled_total",
      "Total number of RPCs completed on the server, regardless of success or "
      "failure.",
      {"grpc_type", "grpc_service", "grpc_method", "grpc_code"});
  auto& received = registry.Counter(
      "grpc_server_msg_received_total",
      "Total number of RPC stream messages received on the server.",
      {"grpc_type", "grpc_service", "grpc_method"});
  auto& sent = registry.Counter(
      "grpc_server_msg_sent_total",
      "Total number of gRPC stream messages sent by the server.",
      {"grpc_type", "grpc_service", "grpc_method"});

  for (int i = 0; i < service.method_count(); ++i) {
    const google::protobuf::MethodDescriptor& m = *service.method(i);
    Method& method = methods_[m.name()];
    method.info_ = {
        service.full_name(), m.name(), MethodType(m),
        service.full_name() + "/" + m.name(),
        std::make_shared<const std::vector<observability::spans::Attribute>>(
            std::vector<observability::spans::Attribute>{
                {"rpc.system", "grpc"},
                {"rpc.service", service.full_name()},
                {"rpc.method", m.name()}})};
    // The values must stay in the order of the label names above: type, service, method, with the
    // code appended last for the handled counter.
    const std::vector<std::string> labels = {method.info_.type,
                                             method.info_.service, m.name()};
    method.started_ = &started.WithLabels(labels);
    method.received_ = &received.WithLabels(labels);
    method.sent_ = &sent.WithLabels(labels);
    for (size_t code = 0; code < method.handled_.size(); ++code) {
      std::vector<std::string> with_code = labels;
      with_code.emplace_back(
          grpcclient::StatusCodeName(static_cast<grpc::StatusCode>(code)));
      method.handled_[code] = &handled.WithLabels(with_code);
    }
  }
}

uint64_t ServerMetrics::Running() const {
  uint64_t handled = 0;
  for (const auto& [name, method] : methods_) {
    for (const observability::Counter* c : method.handled_) {
      handled += c->Value();
    }
  }
  uint64_t started = 0;
  for (const auto& [name, method] : methods_)
    started += method.started_->Value();
  // The order of the two sums keeps this unsigned difference from wrapping: with 5 read as started
  // first, a call that then starts and ends could make handled 6, and 5 - 6 would be a huge
  // number.
  return started - handled;
}

ServerMetrics::Method& ServerMetrics::ForMethod(std::string_view method) {
  auto it = methods_.find(method);
  if (it == methods_.end()) std::abort();  // a handler of another service
  return it->second;
}

}  // namespace cryptoengine::rpc
