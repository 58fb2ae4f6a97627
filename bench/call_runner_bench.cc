// The cost of tracing on the unary call wrapper: calls per second of a
// CallRunner unary call (start, run, end) around a handler that opens its span through the span
// starter, as every handler does, with
//   Uninstrumented  no tracer and a handler without a span (the floor);
//   TracingOff      no tracer: the span starter hands out inert spans;
//   Ratio0          a tracer sampling no new trace: IDs, no recording;
//   Ratio1          every call recorded, batched and exported over OTLP/gRPC
//                   to a collector stand-in in this process;
// and, apart, the export thread's own work per span: Export_Batch sends
// batches of a unary call's two spans as the OTLP exporter does.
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
#include <optional>
#include <vector>

#include "observability/logger.h"
#include "observability/metrics.h"
#include "observability/otlp_exporter.h"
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
  std::optional<obs::spans::TracerPublication> publication;
  if (tracer != nullptr) {
    publication.emplace(const_cast<obs::KTracer&>(*tracer));
  }
  Wrapper wrapper(tracer);
  for (auto _ : state) {
    grpc::ServerContext server_context;
    ce::rpc::CallRunner::UnaryCall call =
        wrapper.calls.StartUnary(server_context, "CreateSession");
    grpc::Status status = call.Run([&](const ce::CallContext& ctx) {
      if (handler_span) {
        obs::spans::ScopedSpan span = obs::spans::Start(ctx);
        benchmark::DoNotOptimize(span.context());
      }
      return grpc::Status::OK;
    });
    call.End(status);
    benchmark::DoNotOptimize(status);
  }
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

// A batch of `calls` unary calls' spans as the tracer records them: the
// server span and the handler span under it.
std::vector<std::unique_ptr<obs::SpanData>> CallSpans(size_t calls) {
  const auto shared =
      std::make_shared<const std::vector<obs::spans::Attribute>>(
          std::vector<obs::spans::Attribute>{
              {"rpc.system", "grpc"},
              {"rpc.service", "qm_crypto_engine.CryptoEngineService"},
              {"rpc.method", "CreateSession"}});
  const int64_t start = 1'700'000'000'000'000'000;
  std::vector<std::unique_ptr<obs::SpanData>> spans;
  for (size_t i = 0; i < calls; ++i) {
    auto server = std::make_unique<obs::SpanData>();
    server->context.trace_id.fill(static_cast<uint8_t>(i + 1));
    server->context.span_id.fill(static_cast<uint8_t>(i + 2));
    server->context.sampled = true;
    server->name = "qm_crypto_engine.CryptoEngineService/CreateSession";
    server->kind = obs::SpanKind::kServer;
    server->start_unix_nano = start;
    server->end_unix_nano = start + 40'000;
    server->shared_attributes = shared;
    server->attributes = {{"rpc.grpc.status_code", int64_t{0}}};
    server->events = {
        {"message", start, {{"message.type", "RECEIVED"}, {"message.id", 1}}},
        {"message",
         start + 40'000,
         {{"message.type", "SENT"}, {"message.id", 1}}}};
    server->status = obs::SpanStatus::kOk;
    auto handler = std::make_unique<obs::SpanData>();
    handler->context = server->context;
    handler->context.span_id.fill(static_cast<uint8_t>(i + 3));
    handler->parent_span_id = server->context.span_id;
    handler->name = "cryptoengine::rpc::Server::CreateSession";
    handler->start_unix_nano = start + 1'000;
    handler->end_unix_nano = start + 39'000;
    spans.push_back(std::move(handler));
    spans.push_back(std::move(server));
  }
  return spans;
}

// Spans per second that one export thread converts and sends (the default
// batch of 512), against the collector stand-in.
void BM_Export_Batch(benchmark::State& state) {
  DiscardingCollector collector;
  std::unique_ptr<obs::SpanExporter> exporter = obs::NewOtlpExporter(
      "127.0.0.1:" + std::to_string(collector.port()),
      {{"service.environment", "bench"}, {"service.name", "bench"}}, "bench");
  const std::vector<std::unique_ptr<obs::SpanData>> batch = CallSpans(256);
  for (auto _ : state) {
    const ce::Status s = exporter->Export(
        batch, std::chrono::system_clock::now() + std::chrono::seconds(10));
    if (!s) state.SkipWithError(s.error().message().c_str());
  }
  state.SetItemsProcessed(state.iterations() *
                          static_cast<int64_t>(batch.size()));
}

BENCHMARK(BM_Unary_Uninstrumented);
BENCHMARK(BM_Unary_TracingOff);
BENCHMARK(BM_Unary_Ratio0);
BENCHMARK(BM_Unary_Ratio1);
BENCHMARK(BM_Export_Batch);

}  // namespace
