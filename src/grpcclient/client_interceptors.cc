/*
 * Provides two client interceptors, one for request IDs and one for call counters, with a factory
 * for each that makes one interceptor per call. AttachCallContext must run before the call starts:
 * it parks the ID in the call's metadata, and the request-ID interceptor swaps it for the real key
 * just before the metadata is sent. The metrics interceptor fixes its labels when the call is
 * created and then counts at the send, receive and status hooks.
 */
#include "grpcclient/client_interceptors.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "grpcclient/client_tracing.h"
#include "grpcclient/status.h"

namespace cryptoengine::grpcclient {
namespace {

using grpc::experimental::ClientRpcInfo;
using grpc::experimental::InterceptionHookPoints;
using grpc::experimental::Interceptor;
using grpc::experimental::InterceptorBatchMethods;

// Carries the request ID from AttachCallContext to the interceptor inside
// the call's own metadata; the interceptor always removes it, so it never
// leaves the process.
constexpr char kAttachedRequestIDKey[] = "x-crypto-engine-attached-request-id";

// Works only at the hook before the initial metadata is sent, the last point at which that
// metadata can be edited.
class RequestIDInterceptor final : public Interceptor {
 public:
  explicit RequestIDInterceptor(const std::string& key) : key_(key) {}

  void Intercept(InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(
            InterceptionHookPoints::PRE_SEND_INITIAL_METADATA)) {
      auto* metadata = methods->GetSendInitialMetadata();
      auto attached = metadata->find(kAttachedRequestIDKey);
      if (attached != metadata->end()) {
        // Copied first, because the erase destroys the string it comes from.
        const std::string id = attached->second;
        metadata->erase(attached);
        // The parked entry is gone by now even if nothing replaces it. With key_ "x-request-id", a
        // caller's own "mine" stays and the attached "abc" is dropped.
        if (!id.empty() && metadata->find(key_) == metadata->end()) {
          metadata->emplace(key_, id);
        }
      }
    }
    // Must be reached at every hook, since the call does not continue until Proceed is called.
    methods->Proceed();
  }

 private:
  // Refers to the factory's string, so the factory must outlive its interceptors; the channel that
  // owns it sees to that.
  const std::string& key_;
};

class RequestIDFactory final
    : public grpc::experimental::ClientInterceptorFactoryInterface {
 public:
  explicit RequestIDFactory(std::string key) : key_(std::move(key)) {
    // gRPC accepts only lower-case metadata keys, and the lookup for a caller's own entry compares
    // exactly. "X-Request-ID" becomes "x-request-id".
    std::transform(key_.begin(), key_.end(), key_.begin(),
                   [](unsigned char c) { return std::tolower(c); });
  }
  Interceptor* CreateClientInterceptor(ClientRpcInfo*) override {
    // gRPC takes ownership of the returned interceptor.
    return new RequestIDInterceptor(key_);
  }

 private:
  std::string key_;
};

// These strings are label values, so changing one starts a new time series.
std::string_view TypeName(ClientRpcInfo::Type type) {
  switch (type) {
    case ClientRpcInfo::Type::UNARY:
      return "unary";
    case ClientRpcInfo::Type::CLIENT_STREAMING:
      return "client_stream";
    case ClientRpcInfo::Type::SERVER_STREAMING:
      return "server_stream";
    case ClientRpcInfo::Type::BIDI_STREAMING:
      return "bidi_stream";
    default:
      return "unknown";
  }
}

// References into the registry's families; nothing is owned here.
struct ClientCounters {
  observability::CounterFamily& started;
  observability::CounterFamily& handled;
  observability::CounterFamily& received;
  observability::CounterFamily& sent;
};

class MetricsInterceptor final : public Interceptor {
 public:
  MetricsInterceptor(const ClientCounters& counters, ClientRpcInfo* info)
      : counters_(counters),
        unary_(info->type() == ClientRpcInfo::Type::UNARY) {
    // Full method names are "/package.Service/Method".
    std::string_view name = info->method();
    if (name.starts_with('/')) name.remove_prefix(1);
    // "/pkg.Service/Method" loses its leading slash and splits into "pkg.Service" and "Method".
    // Without a second slash the whole name becomes the service and the method is empty.
    const size_t slash = name.find('/');
    labels_ = {
        std::string(TypeName(info->type())), std::string(name.substr(0, slash)),
        slash == std::string_view::npos ? std::string()
                                        : std::string(name.substr(slash + 1))};
  }

  // One batch can carry several hook points at once, so these are separate tests and not an
  // else-if chain.
  void Intercept(InterceptorBatchMethods* methods) override {
    using Hook = InterceptionHookPoints;
    if (methods->QueryInterceptionHookPoint(Hook::PRE_SEND_INITIAL_METADATA)) {
      counters_.started.WithLabels(labels_).Inc();
    }
    if (methods->QueryInterceptionHookPoint(Hook::PRE_SEND_MESSAGE)) {
      counters_.sent.WithLabels(labels_).Inc();
    }
    // A null message means the read delivered nothing, as at the end of a stream, and is not
    // counted. Unary responses are left to the status hook, where the outcome is known.
    if (!unary_ &&
        methods->QueryInterceptionHookPoint(Hook::POST_RECV_MESSAGE) &&
        methods->GetRecvMessage() != nullptr) {
      counters_.received.WithLabels(labels_).Inc();
    }
    if (methods->QueryInterceptionHookPoint(Hook::POST_RECV_STATUS)) {
      const grpc::StatusCode code = methods->GetRecvStatus()->error_code();
      if (unary_ && code == grpc::StatusCode::OK) {
        counters_.received.WithLabels(labels_).Inc();
      }
      // Works on a copy because the handled family takes a fourth label, while labels_ must keep
      // three for the others.
      std::vector<std::string> with_code = labels_;
      with_code.emplace_back(StatusCodeName(code));
      counters_.handled.WithLabels(with_code).Inc();
    }
    methods->Proceed();
  }

 private:
  const ClientCounters& counters_;
  const bool unary_;
  std::vector<std::string> labels_;
};

class MetricsFactory final
    : public grpc::experimental::ClientInterceptorFactoryInterface {
 public:
  // The initialisers follow the field order of ClientCounters: started, handled, received, sent.
  // The label names must stay in the order in which labels_ is filled, because values are matched
  // to them by position.
  explicit MetricsFactory(observability::MetricsRegistry& registry)
      : counters_{
            registry.Counter("grpc_client_started_total",
                             "Total number of RPCs started on the client.",
                             {"grpc_type", "grpc_service", "grpc_method"}),
            registry.Counter(
                "grpc_client_handled_total",
                "Total number of RPCs completed by the client, "
                "regardless of success or failure.",
                {"grpc_type", "grpc_service", "grpc_method", "grpc_code"}),
            registry.Counter(
                "grpc_client_msg_received_total",
                "Total number of RPC stream messages received by the "
                "client.",
                {"grpc_type", "grpc_service", "grpc_method"}),
            registry.Counter(
                "grpc_client_msg_sent_total",
                "Total number of gRPC stream messages sent by the client.",
                {"grpc_type", "grpc_service", "grpc_method"}),
        } {}

  Interceptor* CreateClientInterceptor(ClientRpcInfo* info) override {
    return new MetricsInterceptor(counters_, info);
  }

 private:
  const ClientCounters counters_;
};

}  // namespace

void AttachCallContext(const CallContext& call, grpc::ClientContext& client) {
  // Added even when the ID is empty; the interceptor removes it and sends nothing in its place.
  client.AddMetadata(kAttachedRequestIDKey, call.request_id());
  AttachSpan(call.span(), client);
}

std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>
RequestIDClientInterceptor(std::string key) {
  return std::make_unique<RequestIDFactory>(std::move(key));
}

std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>
ClientMetricsInterceptor(observability::MetricsRegistry& registry) {
  return std::make_unique<MetricsFactory>(registry);
}

}  // namespace cryptoengine::grpcclient
