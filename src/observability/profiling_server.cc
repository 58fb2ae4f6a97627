/*
 * Serves gperftools profiles and symbol lookups through httplib. The constructor attaches a
 * handler function to each path; Listen then binds a socket and records its address, Serve blocks
 * on that socket, and Stop ends it. The handlers share no state of their own apart from
 * cpu_profile_mu, which lets one CPU profile run at a time. Such a profile goes through a
 * PrivateTempFile, since the profiler writes to a named file; the heap and growth handlers fill a
 * string directly.
 */
#include "observability/profiling_server.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <fmt/format.h>
#include <gperftools/malloc_extension.h>
#include <gperftools/profiler.h>
#include <httplib.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>
#include <utility>

#include "common/listen_check.h"
#include "observability/http_limits.h"

namespace cryptoengine::observability {
namespace {

constexpr char kBinary[] = "application/octet-stream";
constexpr char kText[] = "text/plain; charset=utf-8";
constexpr int kDefaultCpuSeconds = 30;
constexpr int kMaxCpuSeconds = 300;

// Reads to the end of the stream instead of asking for a size, which files under /proc report as
// zero. A file that cannot be opened gives an empty string.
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

// The `seconds` parameter: decimal digits only, from 1 to kMaxCpuSeconds.
std::optional<int> ParseSeconds(std::string_view text) {
  int seconds = 0;
  const auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), seconds);
  // from_chars takes no leading space or plus sign and reports overflow through ec; comparing end
  // with the end of the text rejects trailing characters. "5s" parses as 5 but stops at the "s",
  // so it is refused. text.empty() comes first because front() needs a character.
  if (text.empty() || text.front() == '-' || ec != std::errc() ||
      end != text.data() + text.size() || seconds < 1 ||
      seconds > kMaxCpuSeconds) {
    return std::nullopt;
  }
  return seconds;
}

// A file that only this process can reach: a fresh private folder under the
// system's temporary directory, holding one fresh file. Both are removed
// when it goes out of scope.
class PrivateTempFile {
 public:
  static Result<PrivateTempFile> New() {
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) return Fail("temporary directory: " + ec.message());
    std::string dir = (base / "crypto-engine-pprof-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) {
      return Fail(fmt::format("mkdtemp: {}", std::strerror(errno)));
    }
    // The object owns the folder from here on, so when mkstemp fails the early return still
    // removes it through the destructor.
    PrivateTempFile file(dir);
    std::string path = dir + "/cpu-XXXXXX";
    const int fd = ::mkstemp(path.data());
    // The descriptor from mkstemp is closed right after this check: only the name is needed, as
    // ProfilerStart opens the file itself.
    if (fd < 0) return Fail(fmt::format("mkstemp: {}", std::strerror(errno)));
    ::close(fd);
    file.path_ = std::move(path);
    return file;
  }
  // Emptying the source's paths leaves its destructor nothing to delete, so the folder has one
  // owner after New returns it inside a Result.
  PrivateTempFile(PrivateTempFile&& other) noexcept
      : dir_(std::exchange(other.dir_, "")),
        path_(std::exchange(other.path_, "")) {}
  PrivateTempFile& operator=(PrivateTempFile&&) = delete;
  ~PrivateTempFile() {
    // The file goes first, since rmdir only removes an empty folder.
    if (!path_.empty()) ::unlink(path_.c_str());
    if (!dir_.empty()) ::rmdir(dir_.c_str());
  }

  const std::string& path() const { return path_; }

 private:
  explicit PrivateTempFile(std::string dir) : dir_(std::move(dir)) {}

  std::string dir_;
  std::string path_;
};

void ServeCpuProfile(const httplib::Request& req, httplib::Response& res) {
  int seconds = kDefaultCpuSeconds;
  if (req.has_param("seconds")) {
    const std::optional<int> parsed =
        ParseSeconds(req.get_param_value("seconds"));
    if (!parsed) {
      res.status = 400;
      res.set_content(
          fmt::format("seconds must be a whole number from 1 to {}\n",
                      kMaxCpuSeconds),
          kText);
      return;
    }
    seconds = *parsed;
  }
  // try_to_lock makes a second request fail at once instead of waiting up to 300 seconds. lock is
  // declared before file, so the temporary file is removed before the next profile may start.
  std::unique_lock lock(cpu_profile_mu, std::try_to_lock);
  if (!lock.owns_lock()) {
    res.status = 500;
    res.set_content(
        "Could not enable CPU profiling: cpu profiling already in use\n",
        kText);
    return;
  }
  Result<PrivateTempFile> file = PrivateTempFile::New();
  if (!file) {
    res.status = 500;
    res.set_content(fmt::format("Could not enable CPU profiling: {}\n",
                                file.error().message()),
                    kText);
    return;
  }
  if (ProfilerStart(file->path().c_str()) == 0) {
    res.status = 500;
    res.set_content("Could not enable CPU profiling\n", kText);
    return;
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  // Stopping makes the profiler flush its data, so it must come before the file is read.
  ProfilerStop();
  res.set_content(ReadFile(file->path()), kBinary);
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
    // Base 16 accepts addresses with or without "0x"; text that is no number gives 0 and is
    // skipped below.
    const uintptr_t addr = std::strtoull(token.c_str(), nullptr, 16);
    Dl_info info{};
    if (addr == 0 || dladdr(reinterpret_cast<void*>(addr), &info) == 0 ||
        info.dli_sname == nullptr) {
      continue;
    }
    int status = 0;
    // A C name such as main is not mangled: status is then nonzero, the plain name is used and
    // demangled is null, which free accepts. Otherwise __cxa_demangle returns malloc'd memory that
    // has to be freed.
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
  res.set_content("execution traces are not available in this process\n",
                  kText);
}

// Paths served; POST only for symbol lookups.
constexpr HttpRoute kRoutes[] = {
    {"/debug/pprof/"},        {"/debug/pprof/cmdline"},
    {"/debug/pprof/profile"}, {"/debug/pprof/heap"},
    {"/debug/pprof/growth"},  {"/debug/pprof/symbol", /*takes_post=*/true},
    {"/debug/pprof/trace"}};

}  // namespace

// kRoutes lists the same paths that get a handler below, so a new path has to be added in both
// places.
ProfilingServer::ProfilingServer() : http_(NewLimitedServer(kRoutes)) {
  http_->Get("/debug/pprof/", ServeIndex);
  http_->Get("/debug/pprof/cmdline", ServeCmdline);
  http_->Get("/debug/pprof/profile", ServeCpuProfile);
  http_->Get("/debug/pprof/heap", ServeHeap);
  http_->Get("/debug/pprof/growth", ServeGrowth);
  http_->Get("/debug/pprof/symbol", ServeSymbol);
  http_->Post("/debug/pprof/symbol", ServeSymbol);
  http_->Get("/debug/pprof/trace", ServeTrace);
}

// Stop joins no thread, so a thread inside Serve must have returned before the object is
// destroyed.
ProfilingServer::~ProfilingServer() { Stop(); }

Status ProfilingServer::Listen(const std::string& host, uint64_t port) {
  const std::string bind_host = host.empty() ? "127.0.0.1" : host;
  if (Status s = CheckCanListen(bind_host, port); !s) return s;
  const int bound = port == 0 ? http_->bind_to_any_port(bind_host)
                    : http_->bind_to_port(bind_host, static_cast<int>(port))
                        ? static_cast<int>(port)
                        : -1;
  if (bound < 0) {
    return Fail(fmt::format("listen tcp {}:{}: cannot bind", host, port));
  }
  port_ = bound;
  // A colon in the host means IPv6, which needs brackets to keep the port apart: "::1" with port
  // 6060 becomes "[::1]:6060".
  address_ = bind_host.find(':') == std::string::npos
                 ? fmt::format("{}:{}", bind_host, bound)
                 : fmt::format("[{}]:{}", bind_host, bound);
  return {};
}

void ProfilingServer::Serve() { http_->listen_after_bind(); }

void ProfilingServer::Stop() { http_->stop(); }

}  // namespace cryptoengine::observability
