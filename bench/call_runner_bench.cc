// The cost of tracing on the unary call wrapper: calls per second of
// CallRunner::Unary around a handler that opens its span through the span
// starter, as every handler does, with
//   Uninstrumented  no tracer and a handler without a span (the floor);
//   TracingOff      no tracer: the span starter hands out inert spans;
//   Ratio0          a tracer sampling no new trace: IDs, no recording;
//   Ratio1          every call recorded, batched and exported over OTLP/gRPC
//                   to a collector stand-in in this process.
// The logger discards its lines, so the ratios show the tracer's own cost
// against the lightest possible wrapper. The CPU column is the calling
// thread's: what a call pays. The collector stand-in takes each export
// without reading it, so that on a small machine its work (which a real
// collector does elsewhere) competes as little as possible with the calls;
// the export thread's conversion and sending stay in the wall time.
#include <benchmark/benchmark.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "observability/logger.h"
#include "observability/metrics.h"
#include "observability/spans.h"
#include "observability/tracer.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"
#include "proto/grpc/crypto_engine_service.grpc.pb.h"
#include "rpc/call_runner.h"

namespace ce = cryptoengine;
namespace obs = cryptoengine::observability;

namespace {

namespace collector = opentelemetry::proto::collector::trace::v1;

// A collector on a loopback port that answers every export at once, unread.
class DiscardingCollector {
 public:
  DiscardingCollector() {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(),
                             &port_);
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
  }
  ~DiscardingCollector() { server_->Shutdown(); }

  int port() const { return port_; }
  // Bytes of the export requests received so far.
  double bytes() const { return static_cast<double>(service_.bytes.load()); }

 private:
  struct Service : collector::TraceService::WithRawCallbackMethod_Export<
                       collector::TraceService::Service> {
    grpc::ServerUnaryReactor* Export(grpc::CallbackServerContext* context,
                                     const grpc::ByteBuffer* request,
                                     grpc::ByteBuffer* response) override {
      bytes.fetch_add(request->Length());
      grpc::Slice empty;  // an empty response message
      *response = grpc::ByteBuffer(&empty, 1);
      grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
      reactor->Finish(grpc::Status::OK);
      return reactor;
    }
    std::atomic<size_t> bytes{0};
  };

  Service service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

struct Wrapper {
  explicit Wrapper(const obs::KTracer* tracer)
      : calls(obs::NewNopLogger(), metrics, std::chrono::seconds(5), streams,
              tracer) {}

  ce::rpc::ConcurrencyLimit streams{1};
  obs::MetricsRegistry registry;
  ce::rpc::ServerMetrics metrics{
      registry, *qm_crypto_engine::CreateSessionRequest::descriptor()
                     ->file()
                     ->FindServiceByName("CryptoEngineService")};
  ce::rpc::CallRunner calls;
};

void RunCalls(benchmark::State& state, const obs::KTracer* tracer,
              bool handler_span) {
  obs::spans::PublishTracer(const_cast<obs::KTracer*>(tracer));
  Wrapper wrapper(tracer);
  for (auto _ : state) {
    grpc::ServerContext server_context;
    grpc::Status status = wrapper.calls.Unary(
        &server_context, "CreateSession", [&](const ce::CallContext& call) {
          if (handler_span) {
            obs::spans::ScopedSpan span = obs::spans::Start(call);
            benchmark::DoNotOptimize(span.context());
          }
          return grpc::Status::OK;
        });
    benchmark::DoNotOptimize(status);
  }
  obs::spans::PublishTracer(nullptr);
  state.SetItemsProcessed(state.iterations());
}

std::unique_ptr<obs::KTracer> NewTracer(int port, double ratio) {
  return std::move(
      *obs::NewKTracer(*obs::NewConfig("bench", "bench", "127.0.0.1",
                                       {obs::WithAgentPort(port)}),
                       obs::Sampler::ParentBasedTraceIDRatio(ratio), nullptr));
}

void BM_Unary_Uninstrumented(benchmark::State& state) {
  RunCalls(state, nullptr, false);
}
void BM_Unary_TracingOff(benchmark::State& state) {
  RunCalls(state, nullptr, true);
}
void BM_Unary_Ratio0(benchmark::State& state) {
  DiscardingCollector collector;
  std::unique_ptr<obs::KTracer> tracer = NewTracer(collector.port(), 0);
  RunCalls(state, tracer.get(), true);
  (void)tracer->Shutdown();
}
void BM_Unary_Ratio1(benchmark::State& state) {
  DiscardingCollector collector;
  std::unique_ptr<obs::KTracer> tracer = NewTracer(collector.port(), 1);
  RunCalls(state, tracer.get(), true);
  (void)tracer->Shutdown();  // the spans' export counts against the run
  // Two spans per call (530 bytes when none is dropped). The calls outrun
  // the export thread, so the queue overflows: the wall time depends on how
  // many spans are exported rather than dropped.
  const double calls = static_cast<double>(state.iterations());
  state.counters["export_bytes_per_call"] =
      benchmark::Counter(collector.bytes() / calls);
  state.counters["dropped_spans_per_call"] =
      benchmark::Counter(static_cast<double>(tracer->dropped()) / calls);
}

BENCHMARK(BM_Unary_Uninstrumented);
BENCHMARK(BM_Unary_TracingOff);
BENCHMARK(BM_Unary_Ratio0);
BENCHMARK(BM_Unary_Ratio1);

}  // namespace
