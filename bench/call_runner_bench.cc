// The cost of tracing on the unary call wrapper: calls per second of
// CallRunner::Unary around a handler that opens its span through the span
// starter, as every handler does, with
//   Uninstrumented  no tracer and a handler without a span (the floor);
//   TracingOff      no tracer: the span starter hands out inert spans;
//   Ratio0          a tracer sampling no new trace: IDs, no recording;
//   Ratio1          every call recorded, batched and exported over OTLP/gRPC
//                   to a collector stand-in in this process.
// The logger discards its lines, so the ratios show the tracer's own cost
// against the lightest possible wrapper.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "observability/logger.h"
#include "observability/metrics.h"
#include "observability/otlp_collector_test_util.h"
#include "observability/spans.h"
#include "observability/tracer.h"
#include "proto/grpc/crypto_engine_service.grpc.pb.h"
#include "rpc/call_runner.h"

namespace ce = cryptoengine;
namespace obs = cryptoengine::observability;

namespace {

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
  obs::OtlpCollector collector;
  std::unique_ptr<obs::KTracer> tracer = NewTracer(collector.port(), 0);
  RunCalls(state, tracer.get(), true);
  (void)tracer->Shutdown();
}
void BM_Unary_Ratio1(benchmark::State& state) {
  obs::OtlpCollector collector;
  std::unique_ptr<obs::KTracer> tracer = NewTracer(collector.port(), 1);
  RunCalls(state, tracer.get(), true);
  (void)tracer->Shutdown();  // the spans' export counts against the run
  state.counters["exported"] = static_cast<double>(collector.Spans().size());
}

BENCHMARK(BM_Unary_Uninstrumented);
BENCHMARK(BM_Unary_TracingOff);
BENCHMARK(BM_Unary_Ratio0);
BENCHMARK(BM_Unary_Ratio1);

}  // namespace
