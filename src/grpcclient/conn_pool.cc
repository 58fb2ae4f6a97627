#include "grpcclient/conn_pool.h"

#include <grpcpp/create_channel.h>

#include <algorithm>
#include <climits>
#include <string_view>

#include "config/ascii.h"
#include "config/byte_size.h"
#include "grpcclient/channel_credentials.h"

namespace cryptoengine::grpcclient {
namespace {

constexpr std::string_view kResolverScheme = "vorn-dns:";
constexpr std::string_view kPassthroughScheme = "passthrough:";
constexpr char kServiceConfig[] =
    R"({"loadBalancingConfig": [{"round_robin":{}}]})";

Result<std::string> validateConfig(const config::GRPCClientConfig& config) {
  if (config.Connections.MinOpenConns <= 0) {
    return Fail("invalid minimal connection number " +
                std::to_string(config.Connections.MinOpenConns) +
                ", must be positive");
  }
  if (config.Hosts.empty()) return Fail("no hosts specified");
  if (config.Hosts.size() > 1) return Fail("too many hosts, only one allowed");
  const std::string_view host = config::TrimAsciiSpace(config.Hosts.front());
  if (host.empty()) return Fail("empty host");
  return std::string(host);
}

// The pool's own channel options: keep-alive and round-robin balancing.
grpc::ChannelArguments baseChannelArguments() {
  grpc::ChannelArguments args;
  // Ping after 10 s without activity, drop the connection when the ping is
  // not acknowledged within 3 s, and keep pinging while no call runs.
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 10'000);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 3'000);
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  args.SetServiceConfigJSON(kServiceConfig);
  // Each connection of the pool has transports of its own rather than
  // sharing them with every channel to the same address.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return args;
}

// The per-call limit of received messages, when one is configured.
Status setMaxReceiveMessageSize(const std::string& text,
                                grpc::ChannelArguments& args) {
  if (text.empty()) return {};
  Result<int64_t> size = config::ParseByteSize(text);
  if (!size) return Wrap("parsing max receive message size", size.error());
  args.SetMaxReceiveMessageSize(
      static_cast<int>(std::min<int64_t>(*size, INT_MAX)));
  return {};
}

// The host a "vorn-dns:" target names: its path without one leading "/"
// ("vorn-dns:///name:port"), or its opaque part ("vorn-dns:name:port").
std::string ResolverHost(std::string_view target) {
  std::string_view rest = target.substr(kResolverScheme.size());
  if (rest.starts_with("//")) {
    const size_t path = rest.find('/', 2);
    rest = path == std::string_view::npos ? "" : rest.substr(path);
  }
  if (rest.starts_with('/')) rest.remove_prefix(1);
  return std::string(rest);
}

// A gRPC target over exactly `addrs`: "ipv4:a:p,b:p", or "ipv6:[a]:p,..."
// with IPv4 entries written as IPv4-mapped IPv6 when the list mixes both.
std::string AddressListTarget(const std::vector<std::string>& addrs) {
  const bool v6 = std::any_of(addrs.begin(), addrs.end(),
                              [](const auto& a) { return a.starts_with('['); });
  std::string target = v6 ? "ipv6:" : "ipv4:";
  for (size_t i = 0; i < addrs.size(); ++i) {
    if (i > 0) target += ',';
    target += v6 && !addrs[i].starts_with('[')
                  ? "[::ffff:" + addrs[i].substr(0, addrs[i].rfind(':')) + "]" +
                        addrs[i].substr(addrs[i].rfind(':'))
                  : addrs[i];
  }
  return target;
}

// An address literal with its port as AddressListTarget takes it:
// "10.0.0.1:80" as it is, "::1:80" as "[::1]:80".
std::string LiteralAddress(const std::string& address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos || address.find(':') == colon) {
    return address;
  }
  return "[" + address.substr(0, colon) + "]" + address.substr(colon);
}

}  // namespace

std::shared_ptr<grpc::Channel> Connection::Channel(
    const CallContext& ctx) const {
  std::unique_lock lock(mu_);
  ready_.wait_until(lock, ctx.stop_token(), ctx.deadline(),
                    [this] { return channel_ != nullptr; });
  return channel_;
}

void Connection::SetAddresses(const std::vector<std::string>& addrs) {
  std::shared_ptr<grpc::Channel> channel =
      addrs.empty() ? nullptr : dial_(AddressListTarget(addrs));
  {
    std::lock_guard lock(mu_);
    channel_.swap(channel);
  }
  ready_.notify_all();
  // The old channel closes when its last call in flight lets go of it.
}

Result<std::unique_ptr<ConnPool>> ConnPool::New(
    const observability::SugaredLogger& logger, DialOptions dial,
    const config::GRPCClientConfig& config, ResolverOptions resolver) {
  const observability::SugaredLogger pool_logger =
      logger.Named("gRPC connection pool");
  Result<std::string> address = validateConfig(config);
  if (!address) return Fail(address.error());
  grpc::ChannelArguments args = baseChannelArguments();
  Result<std::shared_ptr<grpc::ChannelCredentials>> credentials =
      buildCredentials(config.TLS);
  if (!credentials) {
    return Wrap("building transport credentials", credentials.error());
  }
  if (Status s = setMaxReceiveMessageSize(config.MaxReceiveMessageSize, args);
      !s) {
    return Fail(s.error());
  }

  std::unique_ptr<ConnPool> pool(new ConnPool(buildTarget(*address)));
  const bool resolved = pool->target_.starts_with(kResolverScheme);
  const bool literal = pool->target_.starts_with(kPassthroughScheme);
  const std::string host = resolved ? ResolverHost(pool->target_) : *address;
  // Calls name the host as configured, whatever addresses they go to; TLS
  // checks the server's certificate against it.
  if (resolved || literal) args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, host);
  pool_logger.Infof(
      "opening {} connections to {}, names refreshed every {}s",
      config.Connections.MinOpenConns, pool->target_,
      std::chrono::duration<double>(resolver.refresh_interval).count());

  Connection::Dial dial_target =
      [args = std::move(args), creds = *credentials,
       interceptors = std::move(dial.interceptors)](const std::string& target) {
        return grpc::experimental::CreateCustomChannelWithInterceptors(
            target, creds, args,
            interceptors ? interceptors() : InterceptorFactories{});
      };
  for (int64_t i = 0; i < config.Connections.MinOpenConns; ++i) {
    auto conn =
        std::unique_ptr<Connection>(new Connection(pool->target_, dial_target));
    if (literal) {
      conn->channel_ = dial_target(AddressListTarget({LiteralAddress(host)}));
    } else if (!resolved) {
      conn->channel_ = dial_target(pool->target_);
    }
    pool->conns_.push_back(std::move(conn));
  }
  if (resolved) {
    pool->resolver_ = std::make_unique<DNSResolver>(
        host, resolver.refresh_interval, std::move(resolver.lookup),
        [conns = &pool->conns_](const std::vector<std::string>& addrs) {
          for (const auto& conn : *conns) conn->SetAddresses(addrs);
        });
  }
  return pool;
}

ConnPool::~ConnPool() { resolver_.reset(); }

const Connection& ConnPool::Get() const {
  const uint64_t n = idx_.fetch_add(1, std::memory_order_relaxed) + 1;
  return *conns_[n % conns_.size()];
}

}  // namespace cryptoengine::grpcclient
