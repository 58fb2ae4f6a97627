// Overload as callers cause it: calls arrive at a fixed rate, twice what
// the service can serve, each with a 2 s deadline.
//
// First the capacity: calls/s answered OK with 4 calls per worker kept in
// flight for --calibrate seconds. Then the overload: --factor times that
// rate, open loop (a call is started every 1/rate s whatever the answers),
// for --seconds. The report gives the capacity, the offered rate, the OK
// calls/s over the overload and their share of the capacity (goodput), the
// counts by status, and how late the last answers came: the largest
// overrun of a call's deadline and the number of calls answered more than
// 100 ms after it.
//
// A call is EncryptTextToPersistent of a 1 KiB message with a caller schema
// of --patterns letter patterns, each about 10 ms of RE2 compilation.
//
//   overload_bench [--patterns 12] [--factor 2] [--seconds 20]
//                  [--calibrate 5] [--connections 8]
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
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/server_process.h"
#include "bench/small_schema.h"

namespace {

namespace pb = qm_crypto_engine;
using cryptoengine::bench::ServerProcess;
using Clock = std::chrono::steady_clock;
using Stubs = std::vector<std::unique_ptr<pb::CryptoEngineService::Stub>>;

constexpr auto kDeadline = std::chrono::seconds(2);

pb::EncryptTextToPersistentRequest SlowRequest(int patterns) {
  std::string schema = R"({"type":"object","properties":{)";
  for (int i = 0; i < patterns; ++i) {
    if (i > 0) schema += ",";
    schema += "\"p" + std::to_string(i) +
              R"(":{"type":"string","pattern":"^[\\p{L}\\p{N} ]{0,12}$"})";
  }
  schema += "}}";
  pb::EncryptTextToPersistentRequest request;
  request.set_data(cryptoengine::bench::ChatMessage());
  request.set_json_schema(schema);
  return request;
}

struct Outcome {
  grpc::StatusCode code;
  Clock::time_point start;
  Clock::time_point end;
};

// The calls of one run, each answered on gRPC's callback thread.
class Calls {
 public:
  Calls(const Stubs& stubs, const pb::EncryptTextToPersistentRequest& request)
      : stubs_(stubs), request_(request) {}

  // Starts one call with the 2 s deadline; `then` runs once it is answered.
  void Start(std::function<void()> then = nullptr) {
    auto* call = new Call;
    call->context.set_deadline(std::chrono::system_clock::now() + kDeadline);
    call->start = Clock::now();
    {
      std::lock_guard lock(mu_);
      ++open_;
    }
    stubs_[next_++ % stubs_.size()]->async()->EncryptTextToPersistent(
        &call->context, &request_, &call->response,
        [this, call, then = std::move(then)](grpc::Status status) {
          const Outcome outcome{status.error_code(), call->start,
                                Clock::now()};
          delete call;
          // The next call starts before this one counts as closed, so that
          // Wait never sees none open in between.
          if (then) then();
          std::lock_guard lock(mu_);
          outcomes_.push_back(outcome);
          if (--open_ == 0) closed_.notify_all();
        });
  }

  // Waits until every started call is answered and gives the outcomes.
  std::vector<Outcome> Wait() {
    std::unique_lock lock(mu_);
    closed_.wait(lock, [&] { return open_ == 0; });
    return std::move(outcomes_);
  }

 private:
  struct Call {
    grpc::ClientContext context;
    pb::EncryptTextToPersistentResponse response;
    Clock::time_point start;
  };
  const Stubs& stubs_;
  const pb::EncryptTextToPersistentRequest& request_;
  std::atomic<size_t> next_{0};
  std::mutex mu_;
  std::condition_variable closed_;
  int open_ = 0;
  std::vector<Outcome> outcomes_;
};

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// OK calls/s with `in_flight` calls kept going for `seconds`.
double Capacity(const Stubs& stubs,
                const pb::EncryptTextToPersistentRequest& request,
                int in_flight, double seconds) {
  Calls calls(stubs, request);
  const Clock::time_point stop =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(seconds));
  std::function<void()> again = [&] {
    if (Clock::now() < stop) calls.Start(again);
  };
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < in_flight; ++i) calls.Start(again);
  const std::vector<Outcome> outcomes = calls.Wait();
  const double wall = Seconds(Clock::now() - start);
  const auto ok = std::count_if(outcomes.begin(), outcomes.end(),
                                [](const Outcome& o) {
                                  return o.code == grpc::StatusCode::OK;
                                });
  return static_cast<double>(ok) / wall;
}

}  // namespace

int main(int argc, char** argv) {
  int patterns = 12;
  double factor = 2, seconds = 20, calibrate = 5;
  int connections = 8;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--patterns") {
      patterns = std::atoi(argv[i + 1]);
    } else if (flag == "--factor") {
      factor = std::atof(argv[i + 1]);
    } else if (flag == "--seconds") {
      seconds = std::atof(argv[i + 1]);
    } else if (flag == "--calibrate") {
      calibrate = std::atof(argv[i + 1]);
    } else if (flag == "--connections") {
      connections = std::max(1, std::atoi(argv[i + 1]));
    } else {
      std::fprintf(stderr, "unknown flag %s\n", argv[i]);
      return 2;
    }
  }
  auto service = ServerProcess::Service("info");
  // Channels with distinct arguments do not share a connection.
  Stubs stubs;
  for (int i = 0; i < connections; ++i) {
    grpc::ChannelArguments args;
    args.SetInt("crypto-engine.bench.connection", i);
    stubs.push_back(pb::CryptoEngineService::NewStub(grpc::CreateCustomChannel(
        service->target(), grpc::InsecureChannelCredentials(), args)));
  }
  const pb::EncryptTextToPersistentRequest request = SlowRequest(patterns);
  const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  const double capacity =
      Capacity(stubs, request, static_cast<int>(4 * workers), calibrate);

  const double rate = factor * capacity;
  Calls calls(stubs, request);
  const Clock::duration interval =
      std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(1 / rate));
  const Clock::time_point start = Clock::now();
  const Clock::time_point stop =
      start + std::chrono::duration_cast<Clock::duration>(
                  std::chrono::duration<double>(seconds));
  for (Clock::time_point next = start; next < stop; next += interval) {
    std::this_thread::sleep_until(next);
    calls.Start();
  }
  const std::vector<Outcome> outcomes = calls.Wait();

  std::map<grpc::StatusCode, int> counts;
  double worst_overrun_ms = 0;
  int late_answers = 0;
  for (const Outcome& o : outcomes) {
    ++counts[o.code];
    const double overrun_ms = 1000 * Seconds(o.end - (o.start + kDeadline));
    worst_overrun_ms = std::max(worst_overrun_ms, overrun_ms);
    late_answers += overrun_ms > 100;
  }
  const double goodput = counts[grpc::StatusCode::OK] / seconds;
  std::printf(
      "patterns %d: capacity %.1f calls/s; offered %.1f calls/s (x%.1f) for "
      "%.0f s: ok %.1f calls/s = %.2f of capacity\n",
      patterns, capacity, rate, factor, seconds, goodput, goodput / capacity);
  std::printf("  calls %zu:", outcomes.size());
  for (const auto& [code, n] : counts) std::printf(" code %d: %d", code, n);
  std::printf("\n  worst overrun of a deadline %.0f ms; answered > 100 ms "
              "after the deadline: %d\n",
              worst_overrun_ms, late_answers);
  return 0;
}
