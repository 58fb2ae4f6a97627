// Unary calls as a caller sees them, beside their transport floor.
//
// The floor is a bare echo of the same request bytes on a gRPC server with
// the same transport settings (ApplyServerSettings) and API, in this binary
// re-run as a server; the service is the built binary with a configuration
// of its own (ServerProcess). Each runs in its own process pinned to core 0;
// the load generator is pinned to core 1, over one channel per server. Every
// round measures each case against the echo and then against the service,
// back to back; the report gives, per case, the medians over the rounds of
// calls/s, p50 and p99 latency, the server's CPU time per call, the load
// generator's share of its core, and the round's service/echo ratio of
// calls/s.
//
// Two load generators: "threads" (the default), one caller thread per call
// in flight making blocking calls through the generated stub, as a service
// with a thread per request calls; "async", one thread keeping the calls in
// flight on a completion queue, cheap enough that the server's core is what
// limits (its ratio is then the ratio of the servers' CPU cost per call).
//
// The service runs as in production: the "info" level, JSON lines written to
// standard error (here /dev/null), a 30 s time limit per call, no tracing.
//
//   unary_call_bench [--rounds N] [--seconds S] [--warmup S]
//                    [--client threads|async] [--echo callback|sync]
//                    [--only TEXT] [--trace-ratio R]
//
// --echo picks the floor: the echo on the callback API (the default, the
// service's own API) or on the synchronous one.
// --only keeps the cases whose "<name> x<in flight>" contains TEXT.
// --trace-ratio runs the service with tracing on, sampling that fraction of
// new traces, and exporting to a loopback port where nothing listens: what
// a call pays for its spans, not what exporting them costs (the exporter's
// attempts fail at once and its batches are dropped).
//
// Run it on an otherwise idle machine with two cores (or under the build
// lock on a shared one): the pinning means nothing while other work runs.
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/server_process.h"
#include "bench/small_schema.h"
#include "rpc/grpc_server.h"

namespace {

namespace pb = qm_crypto_engine;
namespace ce = cryptoengine;
using ce::bench::ServerProcess;
using Clock = std::chrono::steady_clock;

constexpr char kServeEcho[] = "--serve-echo";
constexpr char kServeCallbackEcho[] = "--serve-callback-echo";

// ---------------------------------------------------------------- servers

// Answers each call with what a caller of the service would get: the
// request's data back, and a key ID of the real length.
class EchoService final : public pb::CryptoEngineService::Service {
  grpc::Status EncryptTextToPersistent(
      grpc::ServerContext*, const pb::EncryptTextToPersistentRequest* request,
      pb::EncryptTextToPersistentResponse* response) override {
    response->set_data(request->data());
    response->set_encryption_key_id(std::string(28, 'k'));
    return grpc::Status::OK;
  }
  grpc::Status GetEncryptionKeyID(
      grpc::ServerContext*, const google::protobuf::Empty*,
      pb::GetEncryptionKeyIDResponse* response) override {
    response->set_encryption_key_id(std::string(28, 'k'));
    return grpc::Status::OK;
  }
};

// The same echo on the callback API, answering on gRPC's own thread.
class CallbackEchoService final
    : public pb::CryptoEngineService::WithCallbackMethod_EncryptTextToPersistent<
          pb::CryptoEngineService::WithCallbackMethod_GetEncryptionKeyID<
              pb::CryptoEngineService::Service>> {
  grpc::ServerUnaryReactor* EncryptTextToPersistent(
      grpc::CallbackServerContext* context,
      const pb::EncryptTextToPersistentRequest* request,
      pb::EncryptTextToPersistentResponse* response) override {
    response->set_data(request->data());
    response->set_encryption_key_id(std::string(28, 'k'));
    grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }
  grpc::ServerUnaryReactor* GetEncryptionKeyID(
      grpc::CallbackServerContext* context, const google::protobuf::Empty*,
      pb::GetEncryptionKeyIDResponse* response) override {
    response->set_encryption_key_id(std::string(28, 'k'));
    grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }
};

// Serves `echo` on `port` with the service's transport settings (its
// configuration's defaults) until killed.
int ServeEcho(grpc::Service& echo, int port) {
  ce::config::GRPCListenConfig listen;
  listen.Host = "127.0.0.1";
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port),
                           grpc::InsecureServerCredentials());
  ce::rpc::ApplyServerSettings(
      builder, listen, 16'000'000,
      ce::rpc::GrpcServer::kDefaultMaxConcurrentFileStreams);
  builder.RegisterService(&echo);
  builder.BuildAndStart()->Wait();
  return 0;
}

// ------------------------------------------------------------------- load

std::string SmallSchema() {
  using namespace ce::bench;
  return std::string(kSmallSchemaHead) + kSmallSchemaPattern + kSmallSchemaTail;
}

std::string TextRequest(std::string_view schema) {
  pb::EncryptTextToPersistentRequest request;
  request.set_data(ce::bench::ChatMessage());
  for (const char* path : {"text", "author.name", "attachments.#.name"}) {
    request.add_sensitive_data_json_paths(path);
  }
  request.set_json_schema(std::string(schema));
  return request.SerializeAsString();
}

struct Case {
  const char* name;
  const char* method;
  std::string request;  // serialised
  int in_flight;
};

std::vector<Case> Cases() {
  const char* text =
      "/qm_crypto_engine.CryptoEngineService/"
      "EncryptTextToPersistent";
  const char* key_id =
      "/qm_crypto_engine.CryptoEngineService/"
      "GetEncryptionKeyID";
  std::vector<Case> cases;
  for (int in_flight : {32, 1}) {
    cases.push_back(
        {"EncryptText 1KiB 3 paths", text, TextRequest(""), in_flight});
    cases.push_back({"EncryptText 1KiB 3 paths + schema", text,
                     TextRequest(SmallSchema()), in_flight});
    cases.push_back({"GetEncryptionKeyID", key_id, "", in_flight});
  }
  return cases;
}

// The CPU time this process has used so far, every thread, in seconds.
double OwnCpuSeconds() {
  return static_cast<double>(std::clock()) / CLOCKS_PER_SEC;
}

struct Measurement {
  double calls_per_second = 0;
  double p50_us = 0;
  double p99_us = 0;
  double server_cpu_us_per_call = 0;
  double client_load = 0;  // CPU share of the load generator's core
  int64_t failures = 0;
};

// Latencies of the calls that ended in the measured window, and the CPU
// time of both sides over it.
Measurement Summarise(std::vector<double> latencies_us, int64_t failures,
                      double server_cpu, double client_cpu,
                      std::chrono::duration<double> duration) {
  Measurement m;
  std::sort(latencies_us.begin(), latencies_us.end());
  const auto at = [&](double q) {
    return latencies_us.empty() ? 0.0
                                : latencies_us[static_cast<size_t>(
                                      q * (latencies_us.size() - 1))];
  };
  m.calls_per_second = latencies_us.size() / duration.count();
  if (!latencies_us.empty()) {
    m.server_cpu_us_per_call = server_cpu * 1e6 / latencies_us.size();
  }
  m.client_load = client_cpu / duration.count();
  m.p50_us = at(0.50);
  m.p99_us = at(0.99);
  m.failures = failures;
  return m;
}

void ReportFirstFailure(const Case& c, const grpc::Status& status) {
  std::fprintf(stderr, "%s failed: %s\n", c.name,
               status.error_message().c_str());
}

// `c.in_flight` caller threads, each making one blocking call after the
// other through the generated stub (which serialises each request), as a
// service with a thread per request calls.
Measurement MeasureThreads(ServerProcess& server, const Case& c,
                           std::chrono::duration<double> warmup,
                           std::chrono::duration<double> duration) {
  auto stub = pb::CryptoEngineService::NewStub(server.channel());
  const bool key_id = std::string_view(c.method).ends_with("KeyID");
  pb::EncryptTextToPersistentRequest text;
  text.ParseFromString(c.request);
  auto call = [&] {
    grpc::ClientContext ctx;
    if (key_id) {
      pb::GetEncryptionKeyIDResponse response;
      return stub->GetEncryptionKeyID(&ctx, google::protobuf::Empty(),
                                      &response);
    }
    pb::EncryptTextToPersistentResponse response;
    return stub->EncryptTextToPersistent(&ctx, text, &response);
  };

  const auto window_start =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(warmup);
  const auto window_end =
      window_start + std::chrono::duration_cast<Clock::duration>(duration);
  std::vector<std::vector<double>> latencies(c.in_flight);
  std::vector<int64_t> failures(c.in_flight, 0);
  std::vector<std::thread> callers;
  for (int t = 0; t < c.in_flight; ++t) {
    callers.emplace_back([&, t] {
      for (;;) {
        const Clock::time_point start = Clock::now();
        const grpc::Status status = call();
        const Clock::time_point end = Clock::now();
        if (end >= window_end) return;
        if (end < window_start) continue;
        latencies[t].push_back(
            std::chrono::duration<double, std::micro>(end - start).count());
        if (!status.ok() && failures[t]++ == 0) ReportFirstFailure(c, status);
      }
    });
  }
  std::this_thread::sleep_until(window_start);
  double server_cpu = server.CpuSeconds();
  double client_cpu = OwnCpuSeconds();
  std::this_thread::sleep_until(window_end);
  server_cpu = server.CpuSeconds() - server_cpu;
  client_cpu = OwnCpuSeconds() - client_cpu;
  for (std::thread& t : callers) t.join();

  std::vector<double> all;
  int64_t failed = 0;
  for (int t = 0; t < c.in_flight; ++t) {
    all.insert(all.end(), latencies[t].begin(), latencies[t].end());
    failed += failures[t];
  }
  return Summarise(std::move(all), failed, server_cpu, client_cpu, duration);
}

// One thread keeping `c.in_flight` asynchronous calls of the request bytes
// running: the cheapest caller, so that the server's core is what limits.
Measurement MeasureAsync(ServerProcess& server, const Case& c,
                         std::chrono::duration<double> warmup,
                         std::chrono::duration<double> duration) {
  grpc::GenericStub stub(server.channel());
  grpc::CompletionQueue cq;
  const grpc::Slice slice(c.request);
  const grpc::ByteBuffer request(&slice, 1);
  const std::string method = c.method;

  struct Call {
    std::unique_ptr<grpc::ClientContext> context;
    std::unique_ptr<grpc::GenericClientAsyncResponseReader> reader;
    grpc::ByteBuffer response;
    grpc::Status status;
    Clock::time_point start;
  };
  std::vector<Call> calls(c.in_flight);
  auto start_call = [&](Call& call) {
    call.context = std::make_unique<grpc::ClientContext>();
    call.response.Clear();
    call.start = Clock::now();
    call.reader =
        stub.PrepareUnaryCall(call.context.get(), method, request, &cq);
    call.reader->StartCall();
    call.reader->Finish(&call.response, &call.status, &call);
  };

  const Clock::time_point begin = Clock::now();
  const auto window_start =
      begin + std::chrono::duration_cast<Clock::duration>(warmup);
  const auto window_end =
      window_start + std::chrono::duration_cast<Clock::duration>(duration);
  for (Call& call : calls) start_call(call);

  std::vector<double> latencies_us;
  int64_t failures = 0;
  int running = c.in_flight;
  enum { kBefore, kIn, kAfter } window = kBefore;
  double server_cpu = 0, client_cpu = 0;
  void* tag;
  bool ok;
  while (running > 0 && cq.Next(&tag, &ok)) {
    Call& call = *static_cast<Call*>(tag);
    const Clock::time_point now = Clock::now();
    if (window == kBefore && now >= window_start) {
      window = kIn;
      server_cpu = server.CpuSeconds();
      client_cpu = OwnCpuSeconds();
    }
    if (window == kIn && now >= window_end) {
      window = kAfter;
      server_cpu = server.CpuSeconds() - server_cpu;
      client_cpu = OwnCpuSeconds() - client_cpu;
    }
    if (window == kIn) {
      latencies_us.push_back(
          std::chrono::duration<double, std::micro>(now - call.start).count());
      if ((!ok || !call.status.ok()) && failures++ == 0) {
        ReportFirstFailure(c, call.status);
      }
    }
    if (now < window_end) {
      start_call(call);
    } else {
      --running;
    }
  }
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }

  return Summarise(std::move(latencies_us), failures, server_cpu, client_cpu,
                   duration);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The service's tracing section for `ratio`; empty for none.
std::string TracingConfig(std::string_view ratio) {
  if (ratio.empty()) return "";
  return "Infrastructure:\n  Tracing:\n    main:\n      IsEnabled: true\n"
         "      Environment: bench\n      Host: 127.0.0.1\n      Port: " +
         std::to_string(ServerProcess::FreePort()) +
         "\n      ServiceName: crypto-engine\n"
         "      samplerTraceIDRatioBased: " +
         std::string(ratio) + "\n";
}

int Drive(int rounds, double seconds, double warmup, std::string_view only,
          bool async, bool callback_echo, std::string_view trace_ratio) {
  const auto measure = async ? MeasureAsync : MeasureThreads;
  std::vector<Case> cases = Cases();
  std::erase_if(cases, [&](const Case& c) {
    const std::string label =
        std::string(c.name) + " x" + std::to_string(c.in_flight);
    return label.find(only) == std::string::npos;
  });
  // Both processes start before this one first uses gRPC (no fork after).
  std::unique_ptr<ServerProcess> echo =
      ServerProcess::Self(callback_echo ? kServeCallbackEcho : kServeEcho);
  std::unique_ptr<ServerProcess> service =
      ServerProcess::Service("info", TracingConfig(trace_ratio));
  ce::bench::PinProcess(echo->pid(), {0});
  ce::bench::PinProcess(service->pid(), {0});
  ce::bench::PinProcess(0, {1});

  struct Samples {
    std::vector<Measurement> echo, service;
    std::vector<double> ratio;
  };
  std::vector<Samples> samples(cases.size());
  const std::chrono::duration<double> window(seconds), lead(warmup);
  for (int r = 0; r < rounds; ++r) {
    for (size_t i = 0; i < cases.size(); ++i) {
      Samples& s = samples[i];
      s.echo.push_back(measure(*echo, cases[i], lead, window));
      s.service.push_back(measure(*service, cases[i], lead, window));
      s.ratio.push_back(s.service.back().calls_per_second /
                        s.echo.back().calls_per_second);
      std::fprintf(stderr, "round %d %-36s in flight %2d: %.3f\n", r + 1,
                   cases[i].name, cases[i].in_flight, s.ratio.back());
    }
  }

  std::printf(
      "medians of %d rounds; cpu: server CPU us per call; load: the load "
      "generator's share of its core\n",
      rounds);
  std::printf(
      "%-34s %2s | %7s %5s %5s %5s | %7s %5s %5s %5s | %5s %4s %4s "
      "%5s\n",
      "case", "in", "echo/s", "p50", "p99", "cpu", "svc/s", "p50", "p99", "cpu",
      "ratio", "load", "", "fails");
  for (size_t i = 0; i < cases.size(); ++i) {
    const Samples& s = samples[i];
    auto median = [](const std::vector<Measurement>& ms, auto field) {
      std::vector<double> v;
      for (const Measurement& m : ms) v.push_back(m.*field);
      return Median(v);
    };
    int64_t failures = 0;
    for (const Measurement& m : s.echo) failures += m.failures;
    for (const Measurement& m : s.service) failures += m.failures;
    std::printf(
        "%-34s %2d | %7.0f %5.0f %5.0f %5.1f | %7.0f %5.0f %5.0f %5.1f | "
        "%5.3f %4.2f %4.2f %5lld\n",
        cases[i].name, cases[i].in_flight,
        median(s.echo, &Measurement::calls_per_second),
        median(s.echo, &Measurement::p50_us),
        median(s.echo, &Measurement::p99_us),
        median(s.echo, &Measurement::server_cpu_us_per_call),
        median(s.service, &Measurement::calls_per_second),
        median(s.service, &Measurement::p50_us),
        median(s.service, &Measurement::p99_us),
        median(s.service, &Measurement::server_cpu_us_per_call),
        Median(s.ratio), median(s.echo, &Measurement::client_load),
        median(s.service, &Measurement::client_load),
        static_cast<long long>(failures));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 6;
  double seconds = 2, warmup = 0.5;
  std::string only, trace_ratio;
  bool async = false;
  bool callback_echo = true;
  for (const std::string_view serve : {kServeEcho, kServeCallbackEcho}) {
    if (argc == 2 && std::string_view(argv[1]).starts_with(serve) &&
        argv[1][serve.size()] == '=') {
      const int port = std::atoi(argv[1] + serve.size() + 1);
      if (serve == kServeEcho) {
        EchoService echo;
        return ServeEcho(echo, port);
      }
      CallbackEchoService echo;
      return ServeEcho(echo, port);
    }
  }
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--rounds") {
      rounds = std::atoi(argv[i + 1]);
    } else if (flag == "--seconds") {
      seconds = std::atof(argv[i + 1]);
    } else if (flag == "--warmup") {
      warmup = std::atof(argv[i + 1]);
    } else if (flag == "--client") {
      async = std::string_view(argv[i + 1]) == "async";
    } else if (flag == "--echo") {
      callback_echo = std::string_view(argv[i + 1]) != "sync";
    } else if (flag == "--only") {
      only = argv[i + 1];
    } else if (flag == "--trace-ratio") {
      trace_ratio = argv[i + 1];
    } else {
      std::fprintf(stderr, "unknown flag %s\n", argv[i]);
      return 2;
    }
  }
  return Drive(rounds, seconds, warmup, only, async, callback_echo,
               trace_ratio);
}
