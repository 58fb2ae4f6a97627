// The configuration record: loaded once at start-up, read-only afterwards.
//
// Field names are the configuration key paths
// (Listen.GRPC.MaxReceiveMessageSize is the file key
// "listen.grpc.maxReceiveMessageSize" in any letter case), so an operator can
// map a key to its field at a glance. No default is applied at load time: an
// absent key leaves its field empty; each consumer decides what empty means.
#ifndef CRYPTO_ENGINE_CONFIG_CONFIG_H_
#define CRYPTO_ENGINE_CONFIG_CONFIG_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace cryptoengine::config {

using Duration = std::chrono::nanoseconds;

struct WriteToFileConfig {
  bool IsEnabled = false;  // accepted; log lines always go to standard error
  std::string Path;
};

struct LoggingConfig {
  std::string Level;     // file key "level"
  std::string Encoding;  // "encoding": "json" or "console"
  bool Development = false;
  bool DisableCaller = false;
  bool DisableStacktrace = false;
  std::string RequestIDFieldName;
  std::string ApplicationName;
  WriteToFileConfig WriteToFile;
};

// One rule of caller authorization on the gRPC port: the callers it names
// may call the methods it names.
struct GRPCAuthorizationRule {
  // "callers": "uri:<URI SAN>", "dns:<DNS SAN>" or "cn:<subject CN>".
  std::vector<std::string> Callers;
  // "methods": full method names ("package.Service/Method") or groups.
  std::vector<std::string> Methods;
};

// Server TLS on the gRPC port. PEM values are file paths or the PEM text on
// one line with "\n" sequences.
struct GRPCServerTLSConfig {
  bool IsEnabled = false;          // "isEnabled"; off: plaintext HTTP/2
  std::string Cert;                // "cert": certificate chain, leaf first
  std::string PrivateKey;          // "privateKey"
  std::string ClientCACert;        // "clientCACert": verifies client certs
  bool RequireClientCert = false;  // "requireClientCert": mutual TLS
  // "authorization": empty lets every verified caller call every method.
  std::vector<GRPCAuthorizationRule> Authorization;
};

struct GRPCListenConfig {
  std::string Host;
  uint64_t Port = 0;
  std::string MaxReceiveMessageSize;  // size notation, see ParseByteSize
  Duration MaxRequestProcessingTime{0};
  uint32_t MaxConcurrentStreams = 0;  // 0 means no practical limit
  // File streams running at once in the whole process; 0 means 64.
  uint32_t MaxConcurrentFileStreams = 0;
  // Threads that run unary calls; 0 means one per CPU the process may use.
  uint32_t Workers = 0;
  // Unary calls waiting for a worker; 0 means 16384.
  uint32_t MaxQueuedCalls = 0;
  // Request bytes of the unary calls waiting for a worker (size notation,
  // see ParseByteSize); empty means 256MB.
  std::string MaxQueuedBytes;
  GRPCServerTLSConfig TLS;  // "tls"
};

struct HostPortConfig {
  std::string Host;
  uint64_t Port = 0;
};

struct PprofConfig {
  bool IsEnabled = false;
  std::string Host;
  uint64_t Port = 0;
};

struct ListenConfig {
  GRPCListenConfig GRPC;      // file key "grpc"
  HostPortConfig Monitoring;  // "monitoring"
  PprofConfig PPROF;          // "pprof"
};

struct TLSServerConfig {
  std::string CACert;       // "caCert"
  bool SkipVerify = false;  // "insecureSkipVerify"
};

struct TLSClientConfig {
  std::string Key;   // "privateKey"
  std::string Cert;  // "cert"
};

struct TLSConfig {
  bool Enabled = false;  // "isEnabled"
  TLSServerConfig Server;
  TLSClientConfig Client;
};

struct ConnectionsConfig {
  int64_t MinOpenConns = 0;
};

// Settings of one outbound connection pool.
struct GRPCClientConfig {
  std::vector<std::string> Hosts;
  Duration RequestTimeout{0};  // "requestTimeOut"
  std::string MaxReceiveMessageSize;
  TLSConfig TLS;  // "ssl"
  ConnectionsConfig Connections;
};

struct GRPCServicesConfig {
  GRPCClientConfig DLPAdapter;  // "dlp-adapter"
};

struct ServicesConfig {
  GRPCServicesConfig GRPC;  // "grpc"
};

struct TracingConfig {
  bool IsEnabled = false;
  std::string Environment;
  std::string Host;
  int64_t Port = 0;
  std::string ServiceName;
  double SamplerTraceIDRatioBased = 0;
};

struct TracingSection {
  TracingConfig Main;  // "main"
};

struct InfrastructureConfig {
  TracingSection Tracing;
};

struct UserSessionsConfig {
  Duration LifeTime{0};              // accepted; unused
  Duration ExpiredRetentionTime{0};  // accepted; unused
};

struct ScramblerConfig {
  std::string SecretKey;  // URL-safe base64 storage secret
  // Earlier storage secrets, newest first: they still open stored data,
  // which is sealed under SecretKey alone.
  std::vector<std::string> PreviousSecretKeys;
};

struct DLPConfig {
  bool IsEnabled = false;
  std::string FileChunkSize;  // size notation
  // Inspections in progress at once; more wait for a slot.
  int64_t MaxConcurrentInspections = 4;
};

struct ApplicationConfig {
  UserSessionsConfig UserSessions;
  ScramblerConfig Scrambler;
  DLPConfig DLP;
  std::string StubErrorText;
};

struct Config {
  std::string ServiceNodeID;
  std::string Mode;
  LoggingConfig Logging;
  ListenConfig Listen;
  ServicesConfig Services;
  InfrastructureConfig Infrastructure;
  ApplicationConfig Application;
};

}  // namespace cryptoengine::config

#endif  // CRYPTO_ENGINE_CONFIG_CONFIG_H_
