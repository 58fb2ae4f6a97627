#include "observability/profiling_server.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <gperftools/malloc_extension.h>
#include <gperftools/profiler.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "common/listen_check.h"

namespace cryptoengine::observability {
namespace {

constexpr char kBinary[] = "application/octet-stream";
constexpr char kText[] = "text/plain; charset=utf-8";
constexpr int kDefaultCpuSeconds = 30;
constexpr int kMaxCpuSeconds = 3600;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void ServeIndex(const httplib::Request&, httplib::Response& res) {
  res.set_content(
      "<html><head><title>/debug/pprof/</title></head><body>\n"
      "/debug/pprof/<br>\n<br>\nProfiles:<br>\n"
      "<a href=\"profile?seconds=30\">profile</a>: CPU profile<br>\n"
      "<a href=\"heap\">heap</a>: sampled live heap<br>\n"
      "<a href=\"growth\">growth</a>: heap growth stacks<br>\n"
      "<a href=\"cmdline\">cmdline</a>: command line<br>\n"
      "<a href=\"symbol\">symbol</a>: symbol lookup<br>\n"
      "</body></html>\n",
      "text/html; charset=utf-8");
}

void ServeCmdline(const httplib::Request&, httplib::Response& res) {
  res.set_content(ReadFile("/proc/self/cmdline"), kText);
}

// One CPU profile at a time: the profiler is process-wide.
std::mutex cpu_profile_mu;

void ServeCpuProfile(const httplib::Request& req, httplib::Response& res) {
  int seconds = kDefaultCpuSeconds;
  if (req.has_param("seconds")) {
    seconds = std::atoi(req.get_param_value("seconds").c_str());
    if (seconds <= 0) seconds = kDefaultCpuSeconds;
    if (seconds > kMaxCpuSeconds) seconds = kMaxCpuSeconds;
  }
  std::unique_lock lock(cpu_profile_mu, std::try_to_lock);
  if (!lock.owns_lock()) {
    res.status = 500;
    res.set_content(
        "Could not enable CPU profiling: cpu profiling already in use\n", kText);
    return;
  }
  const std::string path =
      fmt::format("/tmp/crypto-engine-cpu-{}.prof", ::getpid());
  if (ProfilerStart(path.c_str()) == 0) {
    res.status = 500;
    res.set_content("Could not enable CPU profiling\n", kText);
    return;
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  ProfilerStop();
  res.set_content(ReadFile(path), kBinary);
  std::remove(path.c_str());
}

void ServeHeap(const httplib::Request&, httplib::Response& res) {
  std::string sample;
  MallocExtension::instance()->GetHeapSample(&sample);
  res.set_content(sample, kBinary);
}

void ServeGrowth(const httplib::Request&, httplib::Response& res) {
  std::string stacks;
  MallocExtension::instance()->GetHeapGrowthStacks(&stacks);
  res.set_content(stacks, kBinary);
}

// GET answers that lookups are supported; POST takes addresses joined by '+'
// and answers one "0xADDR name" line for each address it can name.
void ServeSymbol(const httplib::Request& req, httplib::Response& res) {
  if (req.method != "POST") {
    res.set_content("num_symbols: 1\n", kText);
    return;
  }
  std::string out;
  std::istringstream addresses(req.body);
  std::string token;
  while (std::getline(addresses, token, '+')) {
    const uintptr_t addr = std::strtoull(token.c_str(), nullptr, 16);
    Dl_info info{};
    if (addr == 0 || dladdr(reinterpret_cast<void*>(addr), &info) == 0 ||
        info.dli_sname == nullptr) {
      continue;
    }
    int status = 0;
    char* demangled =
        abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    out += fmt::format("{:#x} {}\n", addr,
                       status == 0 ? demangled : info.dli_sname);
    std::free(demangled);
  }
  res.set_content(out, kText);
}

void ServeTrace(const httplib::Request&, httplib::Response& res) {
  res.status = 501;
  res.set_content("execution traces are not available in this process\n", kText);
}

}  // namespace

ProfilingServer::ProfilingServer() : http_(std::make_unique<httplib::Server>()) {
  http_->Get("/debug/pprof/", ServeIndex);
  http_->Get("/debug/pprof/cmdline", ServeCmdline);
  http_->Get("/debug/pprof/profile", ServeCpuProfile);
  http_->Get("/debug/pprof/heap", ServeHeap);
  http_->Get("/debug/pprof/growth", ServeGrowth);
  http_->Get("/debug/pprof/symbol", ServeSymbol);
  http_->Post("/debug/pprof/symbol", ServeSymbol);
  http_->Get("/debug/pprof/trace", ServeTrace);
}

ProfilingServer::~ProfilingServer() { Stop(); }

Status ProfilingServer::Listen(const std::string& host, uint64_t port) {
  if (Status s = CheckCanListen(host, port); !s) return s;
  const std::string bind_host = host.empty() ? "0.0.0.0" : host;
  if (!http_->bind_to_port(bind_host, static_cast<int>(port))) {
    return Fail(fmt::format("listen tcp {}:{}: cannot bind", host, port));
  }
  return {};
}

void ProfilingServer::Serve() { http_->listen_after_bind(); }

void ProfilingServer::Stop() { http_->stop(); }

}  // namespace cryptoengine::observability
