// Request limits of the operators' HTTP listeners (monitoring, profiling).
//
// Every decision is taken from the request line and headers, before any body
// is read:
//   - a path that is not routed answers 404;
//   - a method a route does not take answers 405 with an Allow header;
//   - a body announced larger than kMaxRequestBody bytes, or sent in chunks
//     (whose size nobody announces), answers 413.
// Each connection carries one request, so a refused body is never read as
// the next request either.
#ifndef CRYPTO_ENGINE_OBSERVABILITY_HTTP_LIMITS_H_
#define CRYPTO_ENGINE_OBSERVABILITY_HTTP_LIMITS_H_

#include <cstddef>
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

// Installs the limits on `server` for `routes`, which must outlive it. The
// server's handlers stay as registered; this only refuses what they must
// not see.
void LimitRequests(httplib::Server& server, std::span<const HttpRoute> routes);

}  // namespace cryptoengine::observability

#endif  // CRYPTO_ENGINE_OBSERVABILITY_HTTP_LIMITS_H_
