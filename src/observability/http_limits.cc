#include "observability/http_limits.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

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

using Clock = std::chrono::steady_clock;

// How long, and for how many bytes, a refused client's further sending is
// read and dropped before the connection closes.
constexpr std::chrono::milliseconds kLinger(500);
constexpr size_t kMaxLingerBytes = 256 * 1024;

// Waits until `sock` is ready for `events` or `timeout` passes.
bool WaitFor(int sock, short events, std::chrono::milliseconds timeout) {
  pollfd p{sock, events, 0};
  const auto ms = static_cast<int>(
      std::clamp<int64_t>(timeout.count(), 0, std::numeric_limits<int>::max()));
  for (;;) {
    const int n = ::poll(&p, 1, ms);
    if (n >= 0) return n > 0;
    if (errno != EINTR) return false;
  }
}

std::chrono::milliseconds ToMilliseconds(time_t sec, time_t usec) {
  return std::chrono::seconds(sec) +
         std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::microseconds(usec));
}

// What reading a request head came to.
struct Head {
  int refusal = 0;  // the status to answer with, or 0
  bool complete = false;
  std::string bytes;  // all read so far: the head and maybe some body
};

// Reads from `sock` until the empty line that ends the head, checking each
// line against `limits` as it arrives.
Head ReadHead(int sock, const HeadLimits& limits) {
  const Clock::time_point deadline = Clock::now() + limits.head_time;
  Head head;
  size_t line_start = 0;  // of the line being read
  size_t headers = 0;     // header lines so far
  size_t header_bytes = 0;
  bool in_headers = false;  // past the request line
  char buf[4096];
  for (;;) {
    // The complete lines read so far.
    for (size_t end;
         (end = head.bytes.find('\n', line_start)) != std::string::npos;) {
      // The line with its terminator.
      const std::string_view line =
          std::string_view(head.bytes).substr(line_start, end + 1 - line_start);
      line_start = end + 1;
      if (!in_headers) {
        in_headers = true;
        if (line.size() > limits.max_request_line) return {414};
        continue;
      }
      if (line == "\r\n" || line == "\n") {
        head.complete = true;
        return head;
      }
      if (++headers > limits.max_headers) return {431};
      header_bytes += line.size();
      if (header_bytes > limits.max_header_bytes) return {431};
    }
    // The line being read, unfinished.
    const size_t pending = head.bytes.size() - line_start;
    if (!in_headers && pending > limits.max_request_line) return {414};
    if (in_headers && header_bytes + pending > limits.max_header_bytes) {
      return {431};
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - Clock::now());
    if (left.count() <= 0 || !WaitFor(sock, POLLIN, left)) return {408};
    const ssize_t n = ::recv(sock, buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return head;  // closed or failed: nothing to answer
    head.bytes.append(buf, static_cast<size_t>(n));
  }
}

const char* ReasonOf(int status) {
  switch (status) {
    case 408:
      return "Request Timeout";
    case 414:
      return "URI Too Long";
    default:
      return "Request Header Fields Too Large";
  }
}

// Answers `status` with no body and the connection closing.
void Refuse(int sock, int status, std::chrono::milliseconds write_timeout) {
  const std::string answer =
      "HTTP/1.1 " + std::to_string(status) + " " + ReasonOf(status) +
      "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  for (size_t sent = 0; sent < answer.size();) {
    if (!WaitFor(sock, POLLOUT, write_timeout)) return;
    const ssize_t n =
        ::send(sock, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

// Closes a connection whose client may still be sending: unread bytes at
// close would reset the connection and could destroy the answer before the
// client reads it, so the rest is read and dropped for a short while first.
void LingerAndClose(int sock) {
  ::shutdown(sock, SHUT_WR);
  const Clock::time_point until = Clock::now() + kLinger;
  char buf[4096];
  for (size_t dropped = 0; dropped < kMaxLingerBytes;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - Clock::now());
    if (left.count() <= 0 || !WaitFor(sock, POLLIN, left)) break;
    const ssize_t n = ::recv(sock, buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    dropped += static_cast<size_t>(n);
  }
  ::close(sock);
}

void AddressOf(int sock, bool peer, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  const int rc =
      peer ? ::getpeername(sock, reinterpret_cast<sockaddr*>(&addr), &len)
           : ::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
  if (rc != 0) return;
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
    port = ntohs(in->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text));
    port = ntohs(in6->sin6_port);
  }
  ip = text;
}

// The connection as the HTTP library reads it: first the bytes already read
// with the head, then the socket, each wait bounded by the server's
// timeouts.
class HeadFirstStream final : public httplib::Stream {
 public:
  HeadFirstStream(int sock, std::string head, std::chrono::milliseconds read,
                  std::chrono::milliseconds write)
      : sock_(sock), head_(std::move(head)), read_(read), write_(write) {}

  bool is_readable() const override {
    return pos_ < head_.size() || WaitFor(sock_, POLLIN, read_);
  }
  bool is_writable() const override { return WaitFor(sock_, POLLOUT, write_); }

  ssize_t read(char* ptr, size_t size) override {
    if (pos_ < head_.size()) {
      const size_t n = std::min(size, head_.size() - pos_);
      std::memcpy(ptr, head_.data() + pos_, n);
      pos_ += n;
      return static_cast<ssize_t>(n);
    }
    if (!WaitFor(sock_, POLLIN, read_)) return -1;
    ssize_t n;
    do {
      n = ::recv(sock_, ptr, size, 0);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n;
    do {
      n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    AddressOf(sock_, true, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    AddressOf(sock_, false, ip, port);
  }
  socket_t socket() const override { return sock_; }

 private:
  const int sock_;
  const std::string head_;
  size_t pos_ = 0;
  const std::chrono::milliseconds read_;
  const std::chrono::milliseconds write_;
};

// A server that reads each connection's request head itself (ReadHead) and
// hands the library a stream that replays it: one request per connection.
class LimitedServer final : public httplib::Server {
 public:
  explicit LimitedServer(HeadLimits limits) : limits_(limits) {}

 private:
  bool process_and_close_socket(socket_t sock) override {
    const auto read = ToMilliseconds(read_timeout_sec_, read_timeout_usec_);
    const auto write = ToMilliseconds(write_timeout_sec_, write_timeout_usec_);
    Head head = ReadHead(sock, limits_);
    if (head.refusal != 0) {
      Refuse(sock, head.refusal, write);
      LingerAndClose(sock);
      return false;
    }
    bool served = false;
    if (head.complete) {
      HeadFirstStream stream(sock, std::move(head.bytes), read, write);
      bool closed = false;
      served =
          process_request(stream, /*close_connection=*/true, closed, nullptr);
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return served;
  }

  const HeadLimits limits_;
};

}  // namespace

std::unique_ptr<httplib::Server> NewLimitedServer(
    std::span<const HttpRoute> routes, HeadLimits limits) {
  auto server = std::make_unique<LimitedServer>(limits);
  // SO_REUSEADDR alone: a restart rebinds across the connections its
  // predecessor left in TIME-WAIT, while a port another process listens on
  // still fails (SO_REUSEPORT, the library's default, would share it).
  server->set_socket_options([](socket_t sock) {
    const int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  server->set_payload_max_length(kMaxRequestBody);
  server->set_keep_alive_max_count(1);
  server->set_pre_routing_handler([routes](const httplib::Request& req,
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
  return server;
}

}  // namespace cryptoengine::observability
