// The optional profiling listener: runtime profiles over HTTP under
// /debug/pprof/, readable by the pprof tool.
//
//   /debug/pprof/                index of the profiles below
//   /debug/pprof/profile         CPU profile over ?seconds=N (1 to 300,
//                                default 30; anything else answers 400)
//   /debug/pprof/heap            sampled live heap (needs the environment
//                                variable TCMALLOC_SAMPLE_PARAMETER, e.g.
//                                524288)
//   /debug/pprof/growth          stacks that grew the heap
//   /debug/pprof/cmdline         the command line, NUL-separated
//   /debug/pprof/symbol          symbol lookup for the pprof tool
//   /debug/pprof/trace           answered 501: no execution tracer exists here
// Nothing else is served on its address: GET and HEAD on these paths, POST
// on /debug/pprof/symbol only (405 otherwise), request bodies limited as
// http_limits.h says. A CPU profile is written to a private temporary file
// that is removed once served.
#ifndef CRYPTO_ENGINE_OBSERVABILITY_PROFILING_SERVER_H_
#define CRYPTO_ENGINE_OBSERVABILITY_PROFILING_SERVER_H_

#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"

namespace httplib {
class Server;
}

namespace cryptoengine::observability {

class ProfilingServer {
 public:
  ProfilingServer();
  ~ProfilingServer();

  // Binds the address; an empty host means the loopback address 127.0.0.1
  // only, as the profiles are served to anyone who can connect. Port 0 picks
  // a free one. Failure carries the system's reason.
  Status Listen(const std::string& host, uint64_t port);

  // The port Listen bound, 0 until then.
  int port() const { return port_; }
  // The address Listen bound ("127.0.0.1:6060", "[::1]:6060"), empty until
  // then.
  const std::string& address() const { return address_; }

  // Serves until Stop. REQUIRES: Listen succeeded.
  void Serve();

  // Ends Serve; safe to call from any thread, at any time.
  void Stop();

 private:
  std::unique_ptr<httplib::Server> http_;
  int port_ = 0;
  std::string address_;
};

}  // namespace cryptoengine::observability

#endif  // CRYPTO_ENGINE_OBSERVABILITY_PROFILING_SERVER_H_
