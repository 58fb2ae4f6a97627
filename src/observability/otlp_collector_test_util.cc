/*
 * Runs an in-process gRPC trace service that keeps what it receives for tests to inspect. Export
 * handlers append spans, metadata and a request count to the nested Service under its mutex, then
 * signal its condition variable. The accessors copy that state under the same mutex, and WaitFor
 * sleeps on the same signal until a condition on the spans holds. Stall makes handlers wait before
 * they record anything.
 */
#include "observability/otlp_collector_test_util.h"

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

namespace cryptoengine::observability {

namespace collector = opentelemetry::proto::collector::trace::v1;

class OtlpCollector::Service final : public collector::TraceService::Service {
 public:
  grpc::Status Export(grpc::ServerContext* context,
                      const collector::ExportTraceServiceRequest* request,
                      collector::ExportTraceServiceResponse*) override {
    std::unique_lock lock(mu);
    // The wait releases mu, so Stall and the accessors can get in. A call whose deadline passes
    // while stalled is neither counted nor recorded.
    changed.wait_until(lock, context->deadline(), [this] { return !stalled; });
    if (stalled) {
      return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "stalled");
    }
    ++requests;
    std::map<std::string, std::string>& headers = metadata.emplace_back();
    // The keys and values are views without a terminating zero, so they are copied by length.
    // emplace keeps the first value of a repeated key.
    for (const auto& [key, value] : context->client_metadata()) {
      headers.emplace(std::string(key.data(), key.size()),
                      std::string(value.data(), value.size()));
    }
    for (const auto& resource_spans : request->resource_spans()) {
      std::map<std::string, std::string> resource;
      for (const auto& kv : resource_spans.resource().attributes()) {
        // string_value() is "" for a value of another type; a repeated key keeps its last value.
        resource[kv.key()] = kv.value().string_value();
      }
      for (const auto& scope_spans : resource_spans.scope_spans()) {
        for (const auto& span : scope_spans.spans()) {
          spans.push_back({span, resource, scope_spans.scope().name()});
        }
      }
    }
    // Signalled once all spans of the request are in, so WaitFor sees whole requests.
    changed.notify_all();
    return grpc::Status::OK;
  }

  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::vector<ReceivedSpan> spans;
  std::vector<std::map<std::string, std::string>> metadata;
  int requests = 0;
  bool stalled = false;
};

OtlpCollector::OtlpCollector() : service_(std::make_unique<Service>()) {
  grpc::ServerBuilder builder;
  // Port 0 asks for a free port; BuildAndStart writes the chosen one to port_.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(),
                           &port_);
  builder.RegisterService(service_.get());
  server_ = builder.BuildAndStart();
}

OtlpCollector::~OtlpCollector() {
  // Handlers waiting on the condition variable do not notice a shutdown, so they are released
  // first; otherwise Shutdown would wait for their deadlines.
  Stall(false);
  server_->Shutdown(std::chrono::system_clock::now());
}

std::vector<ReceivedSpan> OtlpCollector::Spans() const {
  std::lock_guard lock(service_->mu);
  return service_->spans;
}

int OtlpCollector::requests() const {
  std::lock_guard lock(service_->mu);
  return service_->requests;
}

std::vector<std::map<std::string, std::string>> OtlpCollector::Metadata()
    const {
  std::lock_guard lock(service_->mu);
  return service_->metadata;
}

std::vector<ReceivedSpan> OtlpCollector::WaitFor(
    const std::function<bool(const std::vector<ReceivedSpan>&)>& done,
    std::chrono::milliseconds limit) const {
  std::unique_lock lock(service_->mu);
  // `done` runs with mu held, so it must not call back into the collector. A timeout also returns
  // the spans, so callers check them themselves.
  service_->changed.wait_for(lock, limit,
                             [&] { return done(service_->spans); });
  return service_->spans;
}

void OtlpCollector::Stall(bool stalled) {
  std::lock_guard lock(service_->mu);
  service_->stalled = stalled;
  service_->changed.notify_all();
}

std::string AttributeText(
    const google::protobuf::RepeatedPtrField<
        opentelemetry::proto::common::v1::KeyValue>& attributes,
    const std::string& key) {
  // The first match wins; a double or a list gives "".
  for (const auto& kv : attributes) {
    if (kv.key() != key) continue;
    const auto& v = kv.value();
    if (v.has_int_value()) return std::to_string(v.int_value());
    if (v.has_bool_value()) return v.bool_value() ? "true" : "false";
    return v.string_value();
  }
  return "";
}

std::string HexOf(const std::string& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Unsigned, so that c >> 4 stays within 0 to 15 for bytes above 0x7f: 0xaf gives "af".
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xf]);
  }
  return out;
}

}  // namespace cryptoengine::observability
