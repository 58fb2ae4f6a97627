// A stand-in OTLP trace collector for tests: a gRPC server on a free
// loopback port implementing TraceService/Export, which records every span
// it receives together with its resource and scope.
#ifndef CRYPTO_ENGINE_OBSERVABILITY_OTLP_COLLECTOR_TEST_UTIL_H_
#define CRYPTO_ENGINE_OBSERVABILITY_OTLP_COLLECTOR_TEST_UTIL_H_

#include <grpcpp/server.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"

namespace cryptoengine::observability {

struct ReceivedSpan {
  opentelemetry::proto::trace::v1::Span span;
  std::map<std::string, std::string> resource;  // string attributes only
  std::string scope;
};

class OtlpCollector {
 public:
  OtlpCollector();
  ~OtlpCollector();

  int port() const { return port_; }

  // Every span received so far, in arrival order.
  std::vector<ReceivedSpan> Spans() const;
  // Export requests received so far.
  int requests() const;
  // The metadata of each export request received (first value per key).
  std::vector<std::map<std::string, std::string>> Metadata() const;

  // Waits until `done(spans)` holds or `limit` passes; returns the spans.
  std::vector<ReceivedSpan> WaitFor(
      const std::function<bool(const std::vector<ReceivedSpan>&)>& done,
      std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

  // While stalled, Export calls wait (until released or their deadline).
  void Stall(bool stalled);

 private:
  class Service;

  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

// The value of the string, integer or boolean attribute `key` as text
// ("" when absent).
std::string AttributeText(
    const google::protobuf::RepeatedPtrField<
        opentelemetry::proto::common::v1::KeyValue>& attributes,
    const std::string& key);

// Lower-case hex of a byte string (trace and span IDs).
std::string HexOf(const std::string& bytes);

}  // namespace cryptoengine::observability

#endif  // CRYPTO_ENGINE_OBSERVABILITY_OTLP_COLLECTOR_TEST_UTIL_H_
