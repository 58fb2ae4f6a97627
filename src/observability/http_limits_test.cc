/*
 * Starts a real server on the loopback interface and checks what it answers over TCP. The fixture
 * wires echo handlers to two routes and runs the listener on its own thread for the length of a
 * test. Complete requests go through the library's client, while SendHeadOnly writes raw bytes for
 * heads that are unfinished, too large or promise a body that never comes. Most tests are tables
 * of a request and the status it must get.
 */
#include "observability/http_limits.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace cryptoengine::observability {
namespace {

// A server with a GET route and a GET+POST route that echoes the body size,
// under the limits, on a free loopback port.
class LimitedServer {
 public:
  // `kRoutes` is static because the server keeps only a view of the routes, which must outlive it.
  explicit LimitedServer(HeadLimits limits = {})
      : server_(NewLimitedServer(kRoutes, limits)) {
    auto echo = [](const httplib::Request& req, httplib::Response& res) {
      // Echoing the size shows that the handler ran and how much of the body reached it.
      res.set_content(std::to_string(req.body.size()), "text/plain");
    };
    server_->Get("/get", echo);
    server_->Get("/post", echo);
    server_->Post("/post", echo);
    // Binding on this thread makes `port_` known before the listener thread exists.
    port_ = server_->bind_to_any_port("127.0.0.1");
    // The constructor then spins until the server reports running, so the first request and the
    // destructor's stop() meet a live listener.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::yield();
  }
  ~LimitedServer() {
    // Must come before join(): listen_after_bind() returns only once the server is stopped.
    server_->stop();
    thread_.join();
  }

  httplib::Client Client() const { return httplib::Client("127.0.0.1", port_); }

  // Sends `head` (request line and headers) and nothing more, and returns
  // what the server answers before closing; "" when it answers nothing
  // within 10 s.
  std::string SendHeadOnly(const std::string& head) const {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Bounds each recv() to 10 s, so a server that stays silent fails the test instead of hanging
    // it.
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    std::string answer;
    // A failed connect or a partial send leaves the answer empty, which no expected status line
    // matches.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        ::send(fd, head.data(), head.size(), 0) ==
            static_cast<ssize_t>(head.size())) {
      char buf[4096];
      // TCP may deliver the answer in pieces, so it reads until the server closes (0) or the wait
      // fails or times out (-1).
      for (ssize_t n; (n = ::recv(fd, buf, sizeof(buf), 0)) > 0;) {
        answer.append(buf, static_cast<size_t>(n));
      }
    }
    ::close(fd);
    return answer;
  }

 private:
  static constexpr HttpRoute kRoutes[] = {{"/get"}, {"/post", true}};
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
};

TEST(HttpLimitsTest, MethodsAndPaths) {
  LimitedServer server;
  struct Case {
    const char* method;
    const char* path;
    int status;
    // Empty means no Allow header, since get_header_value() returns "" for an absent one.
    const char* allow;
  };
  // "/get/" gets 404 because paths match exactly, and DELETE on "/other" gets 404 rather than 405
  // because the path is decided before the method.
  const Case cases[] = {
      {"GET", "/get", 200, ""},
      {"HEAD", "/get", 200, ""},
      {"POST", "/get", 405, "GET, HEAD"},
      {"PUT", "/get", 405, "GET, HEAD"},
      {"PATCH", "/get", 405, "GET, HEAD"},
      {"DELETE", "/get", 405, "GET, HEAD"},
      {"OPTIONS", "/get", 405, "GET, HEAD"},
      {"TRACE", "/get", 405, "GET, HEAD"},
      {"POST", "/post", 200, ""},
      {"PUT", "/post", 405, "GET, HEAD, POST"},
      {"GET", "/get/", 404, ""},
      {"POST", "/", 404, ""},
      {"DELETE", "/other", 404, ""},
  };
  // One client serves all rows, although the server closes after each request, so it has to
  // connect anew for each.
  httplib::Client client = server.Client();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    httplib::Result res = client.send(req);
    // Stops the test when no response came, as `res` could not be dereferenced below.
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->get_header_value("Allow"), c.allow);
  }
}

TEST(HttpLimitsTest, BodiesUpToTheLimit) {
  LimitedServer server;
  httplib::Client client = server.Client();
  // 64 * 1024 = 65536 bytes. Only a larger announced size is refused, so this body passes and the
  // one of 65537 bytes gets 413.
  const std::string at_limit(kMaxRequestBody, 'x');
  httplib::Result ok = client.Post("/post", at_limit, "text/plain");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, std::to_string(kMaxRequestBody));

  httplib::Result over = client.Post("/post", at_limit + "x", "text/plain");
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 413);
}

// A refused body is answered from the headers alone: the server neither waits
// for nor reads the 50 MB it was promised.
TEST(HttpLimitsTest, RefusalsComeBeforeTheBody) {
  LimitedServer server;
  struct Case {
    std::string head;
    std::string status_line;
  };
  // The rows also fix the order of the decisions: path (404), then method (405), then size (413).
  // Reading "1e9" as a number stops at the 'e', and a length not read to its end counts as unknown
  // and so too large, even on a GET.
  const Case cases[] = {
      {"POST /get HTTP/1.1\r\nHost: x\r\nContent-Length: 52428800\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed\r\n"},
      {"POST /post HTTP/1.1\r\nHost: x\r\nContent-Length: 52428800\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large\r\n"},
      {"POST /post HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large\r\n"},
      {"GET /get HTTP/1.1\r\nHost: x\r\nContent-Length: 1e9\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large\r\n"},
      {"PUT /none HTTP/1.1\r\nHost: x\r\nContent-Length: 52428800\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    // The sending side stays open while waiting, so the server cannot take the end of input as its
    // cue to answer.
    const std::string answer = server.SendHeadOnly(c.head);
    // substr() accepts a shorter or empty answer, so a missing reply shows as a mismatch, not an
    // exception.
    EXPECT_EQ(answer.substr(0, c.status_line.size()), c.status_line);
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos);
  }
}

// Request heads past a bound are answered at once, without waiting for the
// rest of a line or head that may never end, and the connection is closed.
TEST(HttpLimitsTest, HeadsPastABoundAreAnsweredAndClosed) {
  // Small bounds keep the heads short, and 300 ms keeps the row that must time out quick.
  LimitedServer server({.max_request_line = 100,
                        .max_header_bytes = 200,
                        .max_headers = 4,
                        .head_time = std::chrono::milliseconds(300)});
  auto headers = [](int n, size_t size) {
    std::string out;
    for (int i = 0; i < n; ++i) {
      // A line takes size + 7 bytes here: "X-0: " is 5 and the line end 2. Four of size 40 make
      // 188, within 200; of size 60 they make 268, passing the bound at the third line (201). Five
      // of size 1 make only 40 bytes but exceed the count of 4.
      out += "X-" + std::to_string(i) + ": " + std::string(size, 'v') + "\r\n";
    }
    return out;
  };
  const std::string line = "GET /get HTTP/1.1\r\n";
  struct Case {
    const char* name;
    std::string head;
    std::string status_line;
  };
  // Rows with and without a line end reach different checks: a finished line is measured whole, an
  // unfinished one by the bytes pending. The last row breaks no size bound, so only `head_time`
  // can end it.
  const Case cases[] = {
      {"within every bound", line + headers(4, 40) + "\r\n",
       "HTTP/1.1 200 OK\r\n"},
      {"long request line, unfinished", "GET /" + std::string(200, 'a'),
       "HTTP/1.1 414 URI Too Long\r\n"},
      {"long request line",
       "GET /" + std::string(200, 'a') + " HTTP/1.1\r\n\r\n",
       "HTTP/1.1 414 URI Too Long\r\n"},
      {"too many headers", line + headers(5, 1) + "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"headers too large", line + headers(4, 60) + "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"one header without end", line + "X: " + std::string(300, 'v'),
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"head never finished", line + "X: v\r\n",
       "HTTP/1.1 408 Request Timeout\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = server.SendHeadOnly(c.head);
    EXPECT_EQ(answer.substr(0, c.status_line.size()), c.status_line);
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos);
  }
}

}  // namespace
}  // namespace cryptoengine::observability
