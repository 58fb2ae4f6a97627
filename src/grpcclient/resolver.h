// Name resolution of outbound connections: the "vorn-dns" behaviour.
//
// A DNSResolver looks one host name up through the system resolver at once
// and then every refresh interval (10 s in the service), and hands every
// changed address list to its owner, which dials exactly those addresses
// and balances calls across them round-robin. A failed lookup reports
// nothing: the owner keeps the addresses it has.
#ifndef CRYPTO_ENGINE_GRPCCLIENT_RESOLVER_H_
#define CRYPTO_ENGINE_GRPCCLIENT_RESOLVER_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.h"

namespace cryptoengine::grpcclient {

// Looks a host name up: its addresses as text ("10.0.0.1", "::1"), in the
// order the resolver gives them.
using LookupFunc =
    std::function<Result<std::vector<std::string>>(const std::string& host)>;

// The system resolver (hosts file, then DNS), without a time limit.
Result<std::vector<std::string>> SystemLookup(const std::string& host);

// The target of an address: unchanged when it contains "://"; otherwise
// "passthrough:///" + address when the text before its last ':' is an IPv4
// or IPv6 literal, else "vorn-dns:///" + address.
std::string buildTarget(std::string_view address);

class DNSResolver {
 public:
  // Receives each changed list: "addr:port" entries ("[addr]:port" for IPv6)
  // when `host` has a port, bare addresses when it has none. It runs with the
  // resolver's lock held and must not call back into the resolver.
  using Update = std::function<void(const std::vector<std::string>& addrs)>;

  // `host` is "name:port", "[v6]:port" or a bare name. Starts the refresh
  // thread, which resolves at once and then every `interval`.
  DNSResolver(std::string host, std::chrono::milliseconds interval,
              LookupFunc lookup, Update update);
  // Stops the refresh thread and waits for it.
  ~DNSResolver();
  DNSResolver(const DNSResolver&) = delete;
  DNSResolver& operator=(const DNSResolver&) = delete;

  // Resolves at once on the caller's thread.
  void ResolveNow() { resolve(); }

 private:
  void resolve();
  void watcher(std::stop_token stop);

  const std::string hostname_;
  const std::string port_;  // empty: no port
  const std::chrono::milliseconds refreshInterval_;
  const LookupFunc lookup_;
  const Update update_;

  std::mutex mu_;  // guards lastAddrs_ and serialises hand-overs
  std::vector<std::string> lastAddrs_;

  std::mutex wait_mu_;
  std::condition_variable_any wake_;
  std::jthread thread_;  // last: starts after every other member exists
};

}  // namespace cryptoengine::grpcclient

#endif  // CRYPTO_ENGINE_GRPCCLIENT_RESOLVER_H_
