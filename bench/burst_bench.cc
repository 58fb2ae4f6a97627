// Bursts of concurrent unary calls against the built service, as calling
// services send them: every call of a burst is started at once on the
// callback client API (spread over several connections) with a 30 s
// deadline, and the burst ends when the last call has. Each burst runs
// against a fresh service process; the report gives, per kind and size:
//   ok / refused (RESOURCE_EXHAUSTED) / late (DEADLINE_EXCEEDED) / other,
//   the wall time, the CPU cores the server used over it (its CPU time over
//   the wall time), p50 and p99 latency, and the server's threads and
//   resident memory when idle and at their peak during the burst.
// The kinds: "schema", EncryptTextToPersistent of a 1 KiB message with a
// caller schema whose one letter pattern takes RE2 about 10 ms to compile;
// "text", the same without a schema and with three paths; "keyid",
// GetEncryptionKeyID.
//
//   burst_bench [--sizes 1024,10000] [--kinds schema,text,keyid]
//               [--connections N] [--idle N]
//
// --idle first opens N reflection streams (one request each, then silence)
// and N health watches on the service, and keeps them open through the
// burst; the report line says how many of each the service accepted.
//
// Client and server share the machine: run it on an otherwise idle one (or
// under the build lock on a shared one).
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/server_process.h"
#include "bench/small_schema.h"

namespace {

namespace pb = qm_crypto_engine;
using cryptoengine::bench::ServerProcess;
using Clock = std::chrono::steady_clock;

constexpr auto kDeadline = std::chrono::seconds(30);

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) out.push_back(item);
  return out;
}

pb::EncryptTextToPersistentRequest TextRequest(bool schema) {
  pb::EncryptTextToPersistentRequest request;
  request.set_data(cryptoengine::bench::ChatMessage());
  if (schema) {
    request.set_json_schema(
        R"({"type":"object","properties":{"p0":{"type":"string",)"
        R"("pattern":"^[\\p{L}\\p{N} ]{0,12}$"}}})");
  } else {
    for (const char* path : {"text", "author.name", "attachments.0.name"}) {
      request.add_sensitive_data_json_paths(path);
    }
  }
  return request;
}

struct Outcome {
  grpc::StatusCode code;
  double ms;
};

// Starts `n` calls of `kind` at once over `stubs` and waits for them all.
std::vector<Outcome> RunBurst(
    const std::vector<std::unique_ptr<pb::CryptoEngineService::Stub>>& stubs,
    const std::string& kind, int n) {
  struct Call {
    grpc::ClientContext context;
    pb::EncryptTextToPersistentResponse text;
    pb::GetEncryptionKeyIDResponse key_id;
    Clock::time_point start;
  };
  const pb::EncryptTextToPersistentRequest request =
      TextRequest(kind == "schema");
  const google::protobuf::Empty empty;
  std::vector<Call> calls(n);
  std::vector<Outcome> outcomes(n);
  std::mutex mu;
  std::condition_variable all_done;
  int done = 0;
  for (int i = 0; i < n; ++i) {
    Call& call = calls[i];
    call.context.set_deadline(std::chrono::system_clock::now() + kDeadline);
    call.start = Clock::now();
    auto finished = [&, i](grpc::Status status) {
      const double ms =
          std::chrono::duration<double, std::milli>(Clock::now() -
                                                    calls[i].start)
              .count();
      std::lock_guard lock(mu);
      outcomes[i] = {status.error_code(), ms};
      if (++done == n) all_done.notify_all();
    };
    pb::CryptoEngineService::Stub& stub = *stubs[i % stubs.size()];
    if (kind == "keyid") {
      stub.async()->GetEncryptionKeyID(&call.context, &empty, &call.key_id,
                                       finished);
    } else {
      stub.async()->EncryptTextToPersistent(&call.context, &request,
                                            &call.text, finished);
    }
  }
  std::unique_lock lock(mu);
  all_done.wait(lock, [&] { return done == n; });
  return outcomes;
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1,
                         static_cast<size_t>(p * values.size()))];
}

// Streams opened and left idle: reflection streams after one request each,
// and health watches; how many of each the service answered.
class IdleStreams {
 public:
  IdleStreams(const std::shared_ptr<grpc::Channel>& channel, int n) {
    const grpc::internal::RpcMethod reflection(
        "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo",
        grpc::internal::RpcMethod::BIDI_STREAMING);
    const grpc::internal::RpcMethod watch(
        "/grpc.health.v1.Health/Watch",
        grpc::internal::RpcMethod::SERVER_STREAMING);
    const std::string list_services("\x3a\x00", 2);
    for (int i = 0; i < n; ++i) {
      auto& r = reflection_.emplace_back(std::make_unique<Reflection>());
      r->stream.reset(grpc::internal::ClientReaderWriterFactory<
                      grpc::ByteBuffer, grpc::ByteBuffer>::Create(
          channel.get(), reflection, &r->context));
      grpc::Slice slice(list_services);
      grpc::ByteBuffer request(&slice, 1), response;
      reflection_answered_ +=
          r->stream->Write(request) && r->stream->Read(&response);

      auto& w = watches_.emplace_back(std::make_unique<Watch>());
      grpc::Slice empty("");
      grpc::ByteBuffer whole_server(&empty, 1);
      w->stream.reset(
          grpc::internal::ClientReaderFactory<grpc::ByteBuffer>::Create(
              channel.get(), watch, &w->context, whole_server));
      watches_answered_ += w->stream->Read(&response);
    }
  }
  ~IdleStreams() {
    for (auto& r : reflection_) r->context.TryCancel();
    for (auto& w : watches_) w->context.TryCancel();
  }
  int reflection_answered() const { return reflection_answered_; }
  int watches_answered() const { return watches_answered_; }

 private:
  struct Reflection {
    grpc::ClientContext context;
    std::unique_ptr<grpc::ClientReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>>
        stream;
  };
  struct Watch {
    grpc::ClientContext context;
    std::unique_ptr<grpc::ClientReader<grpc::ByteBuffer>> stream;
  };
  std::vector<std::unique_ptr<Reflection>> reflection_;
  std::vector<std::unique_ptr<Watch>> watches_;
  int reflection_answered_ = 0;
  int watches_answered_ = 0;
};

void Report(const std::string& kind, int n, int connections, int idle) {
  auto service = ServerProcess::Service("info");
  // Channels with distinct arguments do not share a connection.
  std::vector<std::unique_ptr<pb::CryptoEngineService::Stub>> stubs;
  for (int i = 0; i < connections; ++i) {
    grpc::ChannelArguments args;
    args.SetInt("crypto-engine.bench.connection", i);
    stubs.push_back(pb::CryptoEngineService::NewStub(grpc::CreateCustomChannel(
        service->target(), grpc::InsecureChannelCredentials(), args)));
  }
  // Warm every connection up with one call.
  for (auto& stub : stubs) {
    grpc::ClientContext ctx;
    pb::GetEncryptionKeyIDResponse response;
    (void)stub->GetEncryptionKeyID(&ctx, google::protobuf::Empty(), &response);
  }
  const int threads_before_idle = static_cast<int>(service->Status("Threads"));
  const double rss_before_idle = service->StatusMiB("VmRSS");
  std::optional<IdleStreams> idle_streams;
  if (idle > 0) idle_streams.emplace(service->channel(), idle);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const int idle_threads = static_cast<int>(service->Status("Threads"));
  const double idle_rss = service->StatusMiB("VmRSS");

  std::atomic<bool> sampling{true};
  int peak_threads = idle_threads;
  std::thread sampler([&] {
    while (sampling.load()) {
      peak_threads = std::max(
          peak_threads, static_cast<int>(service->Status("Threads")));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const double cpu_start = service->CpuSeconds();
  const Clock::time_point start = Clock::now();
  const std::vector<Outcome> outcomes = RunBurst(stubs, kind, n);
  const double wall =
      std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = service->CpuSeconds() - cpu_start;
  sampling = false;
  sampler.join();
  const double peak_rss = service->StatusMiB("VmHWM");

  std::map<grpc::StatusCode, int> counts;
  std::vector<double> ms;
  for (const Outcome& o : outcomes) {
    ++counts[o.code];
    ms.push_back(o.ms);
  }
  const int ok = counts[grpc::StatusCode::OK];
  const int refused = counts[grpc::StatusCode::RESOURCE_EXHAUSTED];
  const int late = counts[grpc::StatusCode::DEADLINE_EXCEEDED];
  std::printf(
      "%-6s %6d  ok %6d refused %6d late %6d other %4d  wall %6.2f s  "
      "cores %.2f  p50 %8.1f ms p99 %8.1f ms  threads %3d -> %3d  "
      "rss %6.1f -> %6.1f MiB\n",
      kind.c_str(), n, ok, refused, late, n - ok - refused - late, wall,
      cpu / wall, Percentile(ms, 0.5), Percentile(ms, 0.99), idle_threads,
      peak_threads, idle_rss, peak_rss);
  if (idle_streams) {
    std::printf(
        "       idle streams: reflection %d of %d and health watches %d of %d "
        "answered; threads %d -> %d, rss %.1f -> %.1f MiB on opening them\n",
        idle_streams->reflection_answered(), idle,
        idle_streams->watches_answered(), idle, threads_before_idle,
        idle_threads, rss_before_idle, idle_rss);
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> sizes = {"1024", "10000"};
  std::vector<std::string> kinds = {"schema", "text", "keyid"};
  int connections = 8;
  int idle = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--sizes") {
      sizes = Split(argv[i + 1]);
    } else if (flag == "--kinds") {
      kinds = Split(argv[i + 1]);
    } else if (flag == "--connections") {
      connections = std::max(1, std::atoi(argv[i + 1]));
    } else if (flag == "--idle") {
      idle = std::max(0, std::atoi(argv[i + 1]));
    } else {
      std::fprintf(stderr, "unknown flag %s\n", argv[i]);
      return 2;
    }
  }
  for (const std::string& kind : kinds) {
    for (const std::string& size : sizes) {
      Report(kind, std::atoi(size.c_str()), connections, idle);
    }
  }
  return 0;
}
