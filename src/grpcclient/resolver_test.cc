/*
 * Checks how addresses become targets and when a DNSResolver hands lists over. Recorder stands in
 * for both the lookup and the owner: tests set its answer and read back the hosts asked for and
 * the lists received. An interval of one hour leaves only the thread's first resolution and
 * explicit ResolveNow calls, so hand-overs can be counted. Separate tests cover the timed refresh
 * and the system resolver.
 */
#include "grpcclient/resolver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace cryptoengine::grpcclient {
namespace {

using namespace std::chrono_literals;

TEST(ResolverTest, TargetSchemeFollowsTheAddress) {
  // Without a "://", the text before the last ':' decides: "::1:9000" leaves "::1", a literal,
  // while "[::1]:9000" leaves "[::1]", which inet_pton refuses, so it goes to the resolver.
  const std::pair<const char*, const char*> cases[] = {
      {"10.1.2.3:9000", "passthrough:///10.1.2.3:9000"},
      {"::1:9000", "passthrough:///::1:9000"},
      {"adapter.local:9000", "vorn-dns:///adapter.local:9000"},
      {"localhost", "vorn-dns:///localhost"},
      {"[::1]:9000", "vorn-dns:///[::1]:9000"},
      {"dns:///adapter:9000", "dns:///adapter:9000"},
      {"unix:///run/adapter.sock", "unix:///run/adapter.sock"},
  };
  for (const auto& [address, want] : cases) {
    EXPECT_EQ(buildTarget(address), want) << address;
  }
}

// A lookup whose answer the test sets, and the lists handed over.
struct Recorder {
  // The refresh thread and the test both use the fields below. The functions handed out capture
  // this, so a Recorder is declared before its resolver and outlives it.
  std::mutex mu;
  Result<std::vector<std::string>> answer = std::vector<std::string>{};
  std::vector<std::string> hosts;
  std::vector<std::vector<std::string>> updates;

  LookupFunc Lookup() {
    return [this](const std::string& host) {
      std::lock_guard lock(mu);
      hosts.push_back(host);
      return answer;
    };
  }
  DNSResolver::Update Update() {
    return [this](const std::vector<std::string>& addrs) {
      std::lock_guard lock(mu);
      updates.push_back(addrs);
    };
  }
  void Answer(Result<std::vector<std::string>> a) {
    std::lock_guard lock(mu);
    answer = std::move(a);
  }
  std::vector<std::vector<std::string>> Updates() {
    std::lock_guard lock(mu);
    return updates;
  }
};

TEST(ResolverTest, AddressesKeepTheirOrderWithPortAndBrackets) {
  Recorder r;
  r.Answer(std::vector<std::string>{"10.0.0.2", "2001:db8::1", "10.0.0.1"});
  DNSResolver resolver("adapter:9000", 1h, r.Lookup(), r.Update());
  resolver.ResolveNow();
  // Whichever thread resolved first, the list has arrived once ResolveNow returns.
  ASSERT_FALSE(r.Updates().empty());
  EXPECT_EQ(r.Updates().front(),
            (std::vector<std::string>{"10.0.0.2:9000", "[2001:db8::1]:9000",
                                      "10.0.0.1:9000"}));
  std::lock_guard lock(r.mu);
  EXPECT_EQ(r.hosts.front(), "adapter");
}

TEST(ResolverTest, HostWithoutPortGivesBareAddresses) {
  Recorder r;
  r.Answer(std::vector<std::string>{"10.0.0.1", "::1"});
  DNSResolver resolver("adapter", 1h, r.Lookup(), r.Update());
  resolver.ResolveNow();
  ASSERT_FALSE(r.Updates().empty());
  EXPECT_EQ(r.Updates().front(), (std::vector<std::string>{"10.0.0.1", "::1"}));
}

TEST(ResolverTest, ResolveNowReturnsOnceTheSameListIsHandedOver) {
  // The refresh thread's first hand-over is under way when ResolveNow finds
  // the same list: ResolveNow returns only once that list has arrived.
  Recorder r;
  r.Answer(std::vector<std::string>{"10.0.0.1"});
  std::atomic<bool> handing_over = false;
  DNSResolver resolver("adapter", 1h, r.Lookup(),
                       [&](const std::vector<std::string>& addrs) {
                         handing_over = true;
                         // The update runs under the resolver's lock, so during this sleep
                         // ResolveNow blocks on that lock instead of returning early.
                         std::this_thread::sleep_for(100ms);
                         r.Update()(addrs);
                       });
  while (!handing_over) std::this_thread::yield();
  resolver.ResolveNow();
  // The second resolution finds the list unchanged and hands nothing over.
  EXPECT_EQ(r.Updates().size(), 1u);
}

TEST(ResolverTest, OnlyChangesAreHandedOverAndFailuresKeepTheOldList) {
  Recorder r;
  r.Answer(std::vector<std::string>{"10.0.0.1", "10.0.0.2"});
  DNSResolver resolver("adapter:1", 1h, r.Lookup(), r.Update());
  resolver.ResolveNow();
  r.Answer(std::vector<std::string>{"10.0.0.2", "10.0.0.1"});  // same set
  resolver.ResolveNow();
  r.Answer(Fail("lookup adapter: no such host"));
  resolver.ResolveNow();
  // Still one: neither the new order nor the failed lookup counted as a change.
  EXPECT_EQ(r.Updates().size(), 1u);
  r.Answer(std::vector<std::string>{"10.0.0.3"});
  resolver.ResolveNow();
  ASSERT_EQ(r.Updates().size(), 2u);
  EXPECT_EQ(r.Updates().back(), (std::vector<std::string>{"10.0.0.3:1"}));
}

TEST(ResolverTest, RefreshesOnItsOwnAndStopsWhenDestroyed) {
  Recorder r;
  r.Answer(std::vector<std::string>{"10.0.0.1"});
  {
    DNSResolver resolver("adapter:1", 20ms, r.Lookup(), r.Update());
    // Up to 500 pauses of 10 ms, about 5 s, so a slow machine does not fail the test.
    for (int i = 0; i < 500 && r.Updates().empty(); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    // Refreshes every 20 ms may have run meanwhile; finding the same list, they add no update.
    ASSERT_EQ(r.Updates().size(), 1u);  // resolved at once
    r.Answer(std::vector<std::string>{"10.0.0.2"});
    for (int i = 0; i < 500 && r.Updates().size() < 2; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(r.Updates().size(), 2u);  // and again after the interval
  }
  auto lookups = [&] {
    std::lock_guard lock(r.mu);
    return r.hosts.size();
  };
  const size_t after_close = lookups();
  // Five intervals of 20 ms: a thread still running would look up again.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(lookups(), after_close);
}

TEST(ResolverTest, SystemLookupReadsTheHostsFile) {
  Result<std::vector<std::string>> found = SystemLookup("localhost");
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_NE(std::find(found->begin(), found->end(), "127.0.0.1"), found->end());
  // The top-level domain "invalid" is reserved and never resolves.
  EXPECT_FALSE(SystemLookup("no-such-host.invalid"));
}

}  // namespace
}  // namespace cryptoengine::grpcclient
