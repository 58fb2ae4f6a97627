/*
 * Looks a host name up and passes its addresses on whenever they change. The refresh thread runs
 * resolve at once and then after each wait; ResolveNow runs the same resolve on the caller's
 * thread. Lookups run without a lock, so two may overlap; mu_ covers only the comparison with the
 * last list and the hand-over. wait_mu_ serves the timed wait alone and is released while
 * resolving.
 */
#include "grpcclient/resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <utility>

namespace cryptoengine::grpcclient {
namespace {

// inet_pton takes no brackets or port: "::1" is a literal, "[::1]" is not. The buffer has the size
// of an IPv6 address and so holds either family.
bool IsIPLiteral(const std::string& text) {
  unsigned char buffer[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, text.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

// "name:port" or "[v6]:port" into name and port; anything else is a bare
// host name without a port.
std::pair<std::string, std::string> SplitHostPort(std::string_view host) {
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    // "[::1]:9000" gives "::1" and "9000"; "[::1]" without a port falls through and keeps its
    // brackets.
    if (close != std::string_view::npos && close + 1 < host.size() &&
        host[close + 1] == ':') {
      return {std::string(host.substr(1, close - 1)),
              std::string(host.substr(close + 2))};
    }
  } else if (std::count(host.begin(), host.end(), ':') == 1) {
    const size_t colon = host.find(':');
    return {std::string(host.substr(0, colon)),
            std::string(host.substr(colon + 1))};
  }
  return {std::string(host), ""};
}

// Unchanged: as many entries as before, each among the earlier ones.
bool SameAddresses(const std::vector<std::string>& a,
                   const std::vector<std::string>& b) {
  // Order does not count: {a, b} equals {b, a}. Looking one way is enough for lists without
  // repeats, as SystemLookup gives.
  if (a.size() != b.size()) return false;
  return std::all_of(a.begin(), a.end(), [&](const std::string& x) {
    return std::find(b.begin(), b.end(), x) != b.end();
  });
}

}  // namespace

Result<std::vector<std::string>> SystemLookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One socket type, or getaddrinfo would list each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list); rc != 0) {
    return Fail("lookup " + host + ": " + gai_strerror(rc));
  }
  std::vector<std::string> addrs;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw =
        ai->ai_family == AF_INET
            ? static_cast<const void*>(
                  &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr)
            : static_cast<const void*>(
                  &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)
                       ->sin6_addr);
    if ((ai->ai_family == AF_INET || ai->ai_family == AF_INET6) &&
        inet_ntop(ai->ai_family, raw, text, sizeof text) != nullptr &&
        std::find(addrs.begin(), addrs.end(), text) == addrs.end()) {
      addrs.emplace_back(text);
    }
  }
  freeaddrinfo(list);
  return addrs;
}

std::string buildTarget(std::string_view address) {
  if (address.find("://") != std::string_view::npos) {
    return std::string(address);
  }
  const size_t colon = address.rfind(':');
  const std::string host(
      colon == std::string_view::npos ? address : address.substr(0, colon));
  return (IsIPLiteral(host) ? "passthrough:///" : "vorn-dns:///") +
         std::string(address);
}

DNSResolver::DNSResolver(std::string host, std::chrono::milliseconds interval,
                         LookupFunc lookup, Update update)
    : hostname_(SplitHostPort(host).first),
      port_(SplitHostPort(host).second),
      refreshInterval_(interval),
      lookup_(std::move(lookup)),
      update_(std::move(update)),
      thread_([this](std::stop_token stop) { watcher(stop); }) {}

DNSResolver::~DNSResolver() {
  // The stop request ends the wait at once, but a lookup under way is waited out, however long it
  // takes.
  thread_.request_stop();
  thread_.join();
}

void DNSResolver::watcher(std::stop_token stop) {
  resolve();
  std::unique_lock lock(wait_mu_);
  for (;;) {
    // The predicate is never true, so a spurious wake-up does not end the wait; only the interval
    // or a stop request does.
    wake_.wait_for(lock, stop, refreshInterval_, [] { return false; });
    if (stop.stop_requested()) return;
    lock.unlock();
    resolve();
    lock.lock();
  }
}

void DNSResolver::resolve() {
  Result<std::vector<std::string>> found = lookup_(hostname_);
  if (!found) return;
  std::vector<std::string> addrs;
  addrs.reserve(found->size());
  for (const std::string& addr : *found) {
    if (port_.empty()) {
      addrs.push_back(addr);
    } else if (addr.find(':') != std::string::npos) {
      // Brackets set the port off from the colons of the address.
      addrs.push_back("[" + addr + "]:" + port_);
    } else {
      addrs.push_back(addr + ":" + port_);
    }
  }
  // Handed over under the lock: lists reach the pool in the order they were
  // found, and a resolution that finds nothing new returns only once the
  // same list has been handed over.
  std::lock_guard lock(mu_);
  // lastAddrs_ starts empty, so a first lookup that finds no address is not handed over; an empty
  // list after a filled one is.
  if (SameAddresses(addrs, lastAddrs_)) return;
  lastAddrs_ = addrs;
  update_(addrs);
}

}  // namespace cryptoengine::grpcclient
