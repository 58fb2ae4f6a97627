#include "observability/http_limits.h"

#include <httplib.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>

namespace cryptoengine::observability {
namespace {

constexpr char kText[] = "text/plain; charset=utf-8";

// The announced body size, or SIZE_MAX when it is unknown or unreadable.
size_t AnnouncedBodySize(const httplib::Request& req) {
  if (req.has_header("Transfer-Encoding")) return SIZE_MAX;
  if (!req.has_header("Content-Length")) return 0;
  const std::string value = req.get_header_value("Content-Length");
  size_t size = 0;
  const auto [end, ec] =
      std::from_chars(value.data(), value.data() + value.size(), size);
  if (ec != std::errc() || end != value.data() + value.size()) return SIZE_MAX;
  return size;
}

}  // namespace

void LimitRequests(httplib::Server& server, std::span<const HttpRoute> routes) {
  server.set_payload_max_length(kMaxRequestBody);
  server.set_keep_alive_max_count(1);
  server.set_pre_routing_handler([routes](const httplib::Request& req,
                                          httplib::Response& res) {
    const auto route = std::ranges::find(routes, req.path, &HttpRoute::path);
    if (route == routes.end()) {
      res.status = 404;
      return httplib::Server::HandlerResponse::Handled;
    }
    const bool allowed = req.method == "GET" || req.method == "HEAD" ||
                         (route->takes_post && req.method == "POST");
    if (!allowed) {
      res.status = 405;
      res.set_header("Allow",
                     route->takes_post ? "GET, HEAD, POST" : "GET, HEAD");
      res.set_content("method not allowed\n", kText);
      return httplib::Server::HandlerResponse::Handled;
    }
    if (AnnouncedBodySize(req) > kMaxRequestBody) {
      res.status = 413;
      res.set_content("request body too large\n", kText);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
}

}  // namespace cryptoengine::observability
