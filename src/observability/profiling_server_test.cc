/*
 * Runs a ProfilingServer on a free port and talks to it over HTTP. RunningProfiler binds, starts
 * the serving thread and waits for a first answer, then stops and joins on destruction, so a test
 * has a server that is up for its whole scope. The tests cover the bound address as the kernel
 * reports it, the status for a method and path, the parsing of seconds, and the temporary folder
 * behind a CPU profile.
 */
#include "observability/profiling_server.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

namespace cryptoengine::observability {
namespace {

namespace fs = std::filesystem;

// A ProfilingServer serving on a thread of its own.
class RunningProfiler {
 public:
  explicit RunningProfiler(const std::string& host = "127.0.0.1") {
    EXPECT_TRUE(server_.Listen(host, 0));
    // Listen has already set the port, so Client can read it without waiting for this thread.
    thread_ = std::thread([this] { server_.Serve(); });
    // Stop ends a server that serves: wait until this one answers.
    EXPECT_TRUE(Client().Get("/debug/pprof/"));
  }
  ~RunningProfiler() {
    server_.Stop();
    thread_.join();
  }

  int port() const { return server_.port(); }
  httplib::Client Client() const {
    httplib::Client client("127.0.0.1", server_.port());
    client.set_read_timeout(std::chrono::seconds(10));
    return client;
  }

 private:
  ProfilingServer server_;
  std::thread thread_;
};

// The local address of the IPv4 socket listening on `port`, as the kernel
// lists it ("0100007F" is 127.0.0.1); "" when there is none.
std::string ListeningAddress(int port) {
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);  // column titles
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    const size_t colon = local.find(':');
    if (state == "0A" &&
        std::stoi(local.substr(colon + 1), nullptr, 16) == port) {
      return local.substr(0, colon);
    }
  }
  return "";
}

TEST(ProfilingServerTest, EmptyHostListensOnLoopbackOnly) {
  struct Case {
    std::string host;
    std::string address;
  };
  for (const Case& c : {Case{"", "0100007F"}, Case{"127.0.0.1", "0100007F"},
                        Case{"0.0.0.0", "00000000"}}) {
    SCOPED_TRACE(c.host);
    RunningProfiler profiler(c.host);
    ASSERT_NE(profiler.port(), 0);
    EXPECT_EQ(ListeningAddress(profiler.port()), c.address);
  }
}

TEST(ProfilingServerTest, MethodsPerRoute) {
  RunningProfiler profiler;
  httplib::Client client = profiler.Client();
  struct Case {
    const char* method;
    const char* path;
    int status;
  };
  // A known path with a wrong method answers 405, an unknown path 404. POST appears on both symbol
  // and profile to show that the first takes it and the second does not.
  const Case cases[] = {
      {"GET", "/debug/pprof/cmdline", 200},
      {"POST", "/debug/pprof/symbol", 200},
      {"PUT", "/debug/pprof/symbol", 405},
      {"POST", "/debug/pprof/profile", 405},
      {"DELETE", "/debug/pprof/heap", 405},
      {"GET", "/debug/pprof/other", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    httplib::Result res = client.send(req);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
  }
}

TEST(ProfilingServerTest, SecondsAreParsedStrictly) {
  RunningProfiler profiler;
  httplib::Client client = profiler.Client();
  // Zero and 301 lie just outside the range, the last value overflows an int, and the others are
  // empty or hold something besides digits.
  for (const char* seconds : {"", "0", "-1", "301", "+5", "%205", "5s", "1.5",
                              "0x10", "abc", "99999999999999999999"}) {
    SCOPED_TRACE(seconds);
    httplib::Result res =
        client.Get(std::string("/debug/pprof/profile?seconds=") + seconds);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(res->body, "seconds must be a whole number from 1 to 300\n");
  }
}

// The profile goes through a file in a private folder of the temporary
// directory, and neither is left behind.
TEST(ProfilingServerTest, CpuProfileUsesAPrivateTemporaryFile) {
  const fs::path tmp = fs::temp_directory_path() /
                       ("profiling-test-" + std::to_string(::getpid()));
  fs::create_directories(tmp);
  const char* saved = std::getenv("TMPDIR");
  // Copied because setenv may invalidate the pointer getenv returned; from then on saved only
  // tells whether the variable was set.
  const std::string saved_tmpdir = saved ? saved : "";
  ::setenv("TMPDIR", tmp.c_str(), 1);

  RunningProfiler profiler;
  // The request blocks for about a second, so it runs on its own thread while the loop below looks
  // for the folder, which exists only during the request.
  std::future<httplib::Result> profile = std::async(std::launch::async, [&] {
    return profiler.Client().Get("/debug/pprof/profile?seconds=1");
  });
  fs::path folder;
  while (folder.empty() && profile.wait_for(std::chrono::milliseconds(1)) !=
                               std::future_status::ready) {
    for (const auto& entry : fs::directory_iterator(tmp)) folder = entry.path();
  }
  ASSERT_FALSE(folder.empty()) << "no file appeared in " << tmp;
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  httplib::Result res = profile.get();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_FALSE(res->body.empty());
  // The handler deletes the file and folder before its response is sent, so by now the directory
  // must be empty again.
  EXPECT_TRUE(fs::is_empty(tmp));

  if (saved) {
    ::setenv("TMPDIR", saved_tmpdir.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  fs::remove_all(tmp);
}

}  // namespace
}  // namespace cryptoengine::observability
