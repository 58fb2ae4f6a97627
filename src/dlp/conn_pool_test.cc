/*
 * Checks the connection pool of grpcclient by sending real calls through it to TestAdapter
 * servers. Settings and target names are checked at creation; rotation and balancing are judged by
 * which connection the pool returns and by what the adapters saw. Name lookups are replaced by
 * lambdas, so the tests decide which addresses a host has and when they change.
 */
#include "grpcclient/conn_pool.h"

#include <grpcpp/client_context.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "config/byte_size.h"
#include "dlp/test_adapter.h"

namespace cryptoengine::grpcclient {
namespace {

using namespace std::chrono_literals;
namespace pb = ::dlp_adapter_service;
using dlp::TestAdapter;

config::GRPCClientConfig PoolConfig(std::vector<std::string> hosts,
                                    int64_t conns) {
  config::GRPCClientConfig c;
  c.Hosts = std::move(hosts);
  c.Connections.MinOpenConns = conns;
  return c;
}

// Sends one InspectText over the given connection and returns its status. Waiting for addresses
// and the RPC each get up to 5 s. A null channel is turned into DEADLINE_EXCEEDED, so that callers
// need only test ok().
grpc::Status Call(const Connection& conn) {
  const CallContext ctx = CallContext().WithDeadline(DeadlineAfter(5s));
  std::shared_ptr<grpc::Channel> channel = conn.Channel(ctx);
  if (!channel) return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "");
  pb::DlpAdapterService::Stub stub(channel);
  grpc::ClientContext client;
  client.set_deadline(std::chrono::system_clock::now() + 5s);
  pb::InspectTextRequest request;
  request.set_content("x");
  google::protobuf::Empty reply;
  return stub.InspectText(&client, request, &reply);
}

TEST(ConnPoolTest, InvalidSettingsFailInOrder) {
  config::GRPCClientConfig tls = PoolConfig({"a:1"}, 1);
  tls.TLS.Enabled = true;
  config::GRPCClientConfig size = PoolConfig({"a:1"}, 1);
  size.MaxReceiveMessageSize = "16XB";
  config::GRPCClientConfig both = tls;
  both.MaxReceiveMessageSize = "16XB";
  // Rows with two mistakes fix the order of the checks: no hosts and zero connections reports the
  // connection number, and `both` reports the credentials before the message size. The `tls` row
  // enables TLS without any key material, so the missing private key is the first thing found.
  const struct {
    config::GRPCClientConfig config;
    std::string want;
  } cases[] = {
      {PoolConfig({}, 0),
       "invalid minimal connection number 0, must be positive"},
      {PoolConfig({"a:1"}, -3),
       "invalid minimal connection number -3, must be positive"},
      {PoolConfig({}, 1), "no hosts specified"},
      {PoolConfig({"a:1", "b:2"}, 1), "too many hosts, only one allowed"},
      {PoolConfig({" \t"}, 1), "empty host"},
      {tls, "building transport credentials: empty client private key value"},
      {both, "building transport credentials: empty client private key value"},
      {size, "parsing max receive message size: " +
                 config::ParseByteSize("16XB").error().message()},
  };
  for (const auto& c : cases) {
    auto pool = ConnPool::New(observability::NewNopLogger(), {}, c.config);
    ASSERT_FALSE(pool) << c.want;
    EXPECT_EQ(pool.error().message(), c.want);
  }
}

TEST(ConnPoolTest, TargetsFollowTheHost) {
  // Surrounding spaces are dropped. An IP address passes straight through, a plain name gets the
  // pool's own resolver scheme, and a host that already names a scheme is kept as it is.
  const std::pair<const char*, const char*> cases[] = {
      {" 127.0.0.1:9000 ", "passthrough:///127.0.0.1:9000"},
      {"adapter:9000", "vorn-dns:///adapter:9000"},
      {"dns:///adapter:9000", "dns:///adapter:9000"},
  };
  for (const auto& [host, want] : cases) {
    // The lookup fails on purpose: creating a pool must succeed even while a name cannot be
    // resolved.
    auto pool = ConnPool::New(
        observability::NewNopLogger(), {}, PoolConfig({host}, 2),
        {.lookup = [](const std::string&) {
          return Result<std::vector<std::string>>(Fail("offline"));
        }});
    ASSERT_TRUE(pool) << pool.error().message();
    EXPECT_EQ((*pool)->target(), want);
    EXPECT_EQ((*pool)->size(), 2u);
  }
}

TEST(ConnPoolTest, CallsRotateOverConnectionsEachWithItsOwnTransport) {
  TestAdapter adapter;
  auto pool = ConnPool::New(observability::NewNopLogger(), {},
                            PoolConfig({adapter.address()}, 3));
  ASSERT_TRUE(pool);
  std::vector<const Connection*> picked;
  // Six calls over three connections make two full rounds.
  for (int i = 0; i < 6; ++i) {
    picked.push_back(&(*pool)->Get());
    ASSERT_TRUE(Call(*picked.back()).ok());
  }
  const std::vector<std::string> peers = adapter.peers();
  ASSERT_EQ(peers.size(), 6u);
  // The adapter sees each transport as a separate peer address. Three distinct peers therefore
  // mean that the connections do not share one transport underneath.
  EXPECT_EQ(std::set<std::string>(peers.begin(), peers.end()).size(), 3u);
  EXPECT_EQ(std::set<const Connection*>(picked.begin(), picked.end()).size(),
            3u);
  // Call i and call i + 3 must meet on the same connection and the same peer, which shows a fixed
  // rotation and a transport that is reused.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(picked[i], picked[i + 3]);
    EXPECT_EQ(peers[i], peers[i + 3]);
  }

  auto single = ConnPool::New(observability::NewNopLogger(), {},
                              PoolConfig({adapter.address()}, 1));
  ASSERT_TRUE(single);
  // A pool of one has nothing to rotate over and returns the same object again.
  EXPECT_EQ(&(*single)->Get(), &(*single)->Get());
}

// The lookup's answer grows from one address to two; within the refresh
// interval calls reach both adapters, which share a port on two loopback
// addresses.
TEST(ConnPoolTest, ResolvedAddressesAreFollowedAndBalanced) {
  TestAdapter first;
  // Takes the port of the first adapter, because the pool's host has one port that applies to
  // every address the lookup returns.
  TestAdapter second(grpc::InsecureServerCredentials(),
                     "127.0.0.2:" + std::to_string(first.port()));
  // Port 0 means the second adapter could not listen on its address, as on systems that set up
  // only 127.0.0.1.
  if (second.port() == 0) GTEST_SKIP() << "127.0.0.2 is not available here";

  // Guards `answer`, which this test changes while the pool may be looking the name up. Both are
  // declared before the pool because the lambda refers to them.
  std::mutex mu;
  std::vector<std::string> answer = {"127.0.0.1"};
  ResolverOptions resolver{.refresh_interval = 50ms,
                           .lookup = [&](const std::string& host) {
                             // The lookup is given the bare name, without the port.
                             EXPECT_EQ(host, "adapter.test");
                             std::lock_guard lock(mu);
                             return Result<std::vector<std::string>>(answer);
                           }};
  auto pool = ConnPool::New(
      observability::NewNopLogger(), {},
      PoolConfig({"adapter.test:" + std::to_string(first.port())}, 1),
      resolver);
  ASSERT_TRUE(pool);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(Call((*pool)->Get()).ok());
  EXPECT_EQ(first.calls(), 4);
  EXPECT_EQ(second.calls(), 0);

  {
    std::lock_guard lock(mu);
    answer = {"127.0.0.1", "127.0.0.2"};
  }
  // Waits for a refresh to bring in the second address, stopping at the first call it receives.
  // The pauses add up to at most 1000 * 5 ms = 5 s, against a refresh interval of 50 ms. Calls
  // must keep succeeding while the addresses change.
  for (int i = 0; i < 1000 && second.calls() == 0; ++i) {
    ASSERT_TRUE(Call((*pool)->Get()).ok());
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_GT(second.calls(), 0);
  // Counted as a difference, because the number of calls made during the wait varies. Four further
  // calls split two and two, whichever adapter is next in turn.
  const int before = first.calls();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(Call((*pool)->Get()).ok());
  EXPECT_EQ(first.calls() - before, 2);  // round-robin over both
}

TEST(ConnPoolTest, UnresolvedNameWaitsOnlyUntilTheCallsDeadline) {
  auto pool = ConnPool::New(
      observability::NewNopLogger(), {}, PoolConfig({"nowhere.test:1"}, 1),
      {.lookup = [](const std::string&) {
        return Result<std::vector<std::string>>(Fail("no such host"));
      }});
  ASSERT_TRUE(pool);
  const CallContext ctx = CallContext().WithDeadline(DeadlineAfter(50ms));
  // Running out of time gives a null channel, not an error value; the caller has to supply the
  // status.
  EXPECT_EQ((*pool)->Get().Channel(ctx), nullptr);
  std::stop_source cancel;
  cancel.request_stop();
  // This context has no deadline, so the stop requested beforehand is the only thing that can end
  // the wait.
  EXPECT_EQ(
      (*pool)->Get().Channel(CallContext().WithStopToken(cancel.get_token())),
      nullptr);
}

}  // namespace
}  // namespace cryptoengine::grpcclient
