// Request limits of the operators' HTTP listeners (monitoring, profiling).
//
// The request head (request line and headers) is read by this layer, under
// bounds, before the HTTP library sees any of it; what passes a bound is
// answered at once and the connection closed:
//   - a request line longer than max_request_line bytes answers 414;
//   - header lines longer than max_header_bytes bytes in all, or more than
//     max_headers of them, answer 431;
//   - a head not complete within head_time answers 408.
// Every other decision is taken from the request line and headers, before
// any body is read:
//   - a path that is not routed answers 404;
//   - a method a route does not take answers 405 with an Allow header;
//   - a body announced larger than kMaxRequestBody bytes, or sent in chunks
//     (whose size nobody announces), answers 413.
// Each connection carries one request, so a refused body is never read as
// the next request either. The listening socket sets SO_REUSEADDR (and not
// SO_REUSEPORT): a restart binds again at once, across the connections left
// in TIME-WAIT, but never beside another process listening on the port.
#ifndef CRYPTO_ENGINE_OBSERVABILITY_HTTP_LIMITS_H_
#define CRYPTO_ENGINE_OBSERVABILITY_HTTP_LIMITS_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

namespace httplib {
class Server;
}

namespace cryptoengine::observability {

inline constexpr size_t kMaxRequestBody = 64 * 1024;

struct HttpRoute {
  std::string_view path;    // matched exactly
  bool takes_post = false;  // besides GET and HEAD
};

struct HeadLimits {
  size_t max_request_line = 8 * 1024;
  size_t max_header_bytes = 16 * 1024;
  size_t max_headers = 64;
  std::chrono::milliseconds head_time = std::chrono::seconds(10);
};

// A server with the limits for `routes`, which must outlive it. Its owner
// registers the handlers as usual; the limits only refuse what they must not
// see.
std::unique_ptr<httplib::Server> NewLimitedServer(
    std::span<const HttpRoute> routes, HeadLimits limits = {});

}  // namespace cryptoengine::observability

#endif  // CRYPTO_ENGINE_OBSERVABILITY_HTTP_LIMITS_H_
