/*
 * Moves values from a parsed key tree into the Config record, driven by a single table of key
 * paths, BindFields. The table is a template over its binder: with a Decoder it looks each path up
 * and converts the value, with a KeyRecorder it just notes the path. Decoding and the list of
 * known keys therefore cannot drift apart. The Decoder gathers failures while the table runs, and
 * Finish turns them into one status, so it has to be called last.
 */
#include "config/decode.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/ascii.h"
#include "config/lenient.h"

namespace cryptoengine::config {
namespace {

// Binds key paths to fields and collects every conversion failure.
class Decoder {
 public:
  // Keeps a reference to the tree, not a copy: `root` must outlive the decoder.
  explicit Decoder(const Node& root) : root_(root) {}

  // `path` is the key path as operators read it ("Listen.grpc.Port"); it
  // matches the file's keys in any letter case.
  template <typename Field>
  void Bind(std::string_view path, Field& field) {
    // A null value counts as absent, so the field keeps what it held before. A failed conversion
    // is recorded and binding goes on, which lets one run report every bad key.
    const Node* value = Lookup(path);
    if (value == nullptr || value->kind == Node::Kind::kNull) return;
    if (Status assigned = Assign(*value, field); !assigned) {
      failures_.push_back(
          fmt::format("* '{}' {}", path, assigned.error().message()));
    }
  }

  // Joins the failures in the order the paths were bound; no failures means success.
  Status Finish() const {
    if (failures_.empty()) return {};
    return Fail(fmt::format("{} error(s) decoding: {}", failures_.size(),
                            fmt::join(failures_, "; ")));
  }

 private:
  // The value at `path`; nullptr when a section on the way is absent, null,
  // or not a section (reported once per section).
  const Node* Lookup(std::string_view path) {
    // Walks one path segment per round. For "Listen.grpc.Port" the rounds start at 0, 7 and 12;
    // after the last segment `start` is one past the path's size, which ends the loop. The kind of
    // a node is checked at the top of the next round, so the final value may be of any kind.
    const Node* node = &root_;
    size_t start = 0;
    while (start <= path.size()) {
      if (node->kind == Node::Kind::kNull) return nullptr;
      if (node->kind != Node::Kind::kMap) {
        // `start` is just past a dot, so start - 1 cuts the path before it: with "Logging" holding
        // text, looking up "Logging.level" reports 'Logging'. This relies on the root being a map,
        // as no section name precedes it.
        const std::string section(path.substr(0, start - 1));
        // Several fields share a section; the set lets the first of them report it and keeps the
        // others quiet.
        if (bad_sections_.insert(section).second) {
          failures_.push_back(fmt::format("* '{}' expected a section, got {}",
                                          section, Describe(*node)));
        }
        return nullptr;
      }
      // Without a further dot, find gives npos and min turns it into the path's end, making the
      // rest of the path the last segment.
      const size_t dot = std::min(path.find('.', start), path.size());
      // SetKey stores keys in lower case, so the segment is lowered before the lookup; this is
      // what makes letter case in the file irrelevant.
      node = node->Find(AsciiLower(path.substr(start, dot - start)));
      if (node == nullptr) return nullptr;
      start = dot + 1;
    }
    return node;
  }

  const Node& root_;
  std::vector<std::string> failures_;
  // Sections already reported, spelled as in the bound paths. Paths below one section must spell
  // it alike, or it would be reported twice.
  std::set<std::string> bad_sections_;
};

// Records the path of every field it is asked to bind.
class KeyRecorder {
 public:
  // Has the same shape as Decoder::Bind so that BindFields accepts either; the field is left
  // untouched.
  template <typename Field>
  void Bind(std::string_view path, Field&) {
    paths.emplace_back(path);
  }

  std::vector<std::string> paths;
};

// Binds every field of `c` to its key path, through `d` (a Decoder or a
// KeyRecorder).
template <typename Binder>
void BindFields(Binder& d, Config& c) {
  // A new Config field needs a line here to be read from a file and to appear in KnownKeys. The
  // spelling of a path is what operators see in error messages, and the order of the lines is the
  // order of both failures and known keys.
  d.Bind("ServiceNodeID", c.ServiceNodeID);
  d.Bind("Mode", c.Mode);

  d.Bind("Logging.level", c.Logging.Level);
  d.Bind("Logging.encoding", c.Logging.Encoding);
  d.Bind("Logging.development", c.Logging.Development);
  d.Bind("Logging.disableCaller", c.Logging.DisableCaller);
  d.Bind("Logging.disableStacktrace", c.Logging.DisableStacktrace);
  d.Bind("Logging.requestIDFieldName", c.Logging.RequestIDFieldName);
  d.Bind("Logging.applicationName", c.Logging.ApplicationName);
  d.Bind("Logging.writeToFile.isEnabled", c.Logging.WriteToFile.IsEnabled);
  d.Bind("Logging.writeToFile.path", c.Logging.WriteToFile.Path);

  d.Bind("Listen.grpc.Host", c.Listen.GRPC.Host);
  d.Bind("Listen.grpc.Port", c.Listen.GRPC.Port);
  d.Bind("Listen.grpc.MaxReceiveMessageSize",
         c.Listen.GRPC.MaxReceiveMessageSize);
  d.Bind("Listen.grpc.MaxRequestProcessingTime",
         c.Listen.GRPC.MaxRequestProcessingTime);
  d.Bind("Listen.grpc.MaxConcurrentStreams",
         c.Listen.GRPC.MaxConcurrentStreams);
  d.Bind("Listen.grpc.MaxConcurrentFileStreams",
         c.Listen.GRPC.MaxConcurrentFileStreams);
  d.Bind("Listen.grpc.Workers", c.Listen.GRPC.Workers);
  d.Bind("Listen.grpc.MaxQueuedCalls", c.Listen.GRPC.MaxQueuedCalls);
  d.Bind("Listen.grpc.MaxQueuedBytes", c.Listen.GRPC.MaxQueuedBytes);
  d.Bind("Listen.grpc.tls.isEnabled", c.Listen.GRPC.TLS.IsEnabled);
  d.Bind("Listen.grpc.tls.cert", c.Listen.GRPC.TLS.Cert);
  d.Bind("Listen.grpc.tls.privateKey", c.Listen.GRPC.TLS.PrivateKey);
  d.Bind("Listen.grpc.tls.clientCACert", c.Listen.GRPC.TLS.ClientCACert);
  d.Bind("Listen.grpc.tls.requireClientCert",
         c.Listen.GRPC.TLS.RequireClientCert);
  // The rule list is bound as one value: its inner keys "callers" and "methods" have no paths of
  // their own here, so KnownKeys does not list them.
  d.Bind("Listen.grpc.tls.authorization", c.Listen.GRPC.TLS.Authorization);
  d.Bind("Listen.monitoring.Host", c.Listen.Monitoring.Host);
  d.Bind("Listen.monitoring.Port", c.Listen.Monitoring.Port);
  d.Bind("Listen.pprof.IsEnabled", c.Listen.PPROF.IsEnabled);
  d.Bind("Listen.pprof.Host", c.Listen.PPROF.Host);
  d.Bind("Listen.pprof.Port", c.Listen.PPROF.Port);

  // A reference, so that the bindings below write into `c` itself.
  GRPCClientConfig& dlp = c.Services.GRPC.DLPAdapter;
  d.Bind("Services.grpc.dlp-adapter.hosts", dlp.Hosts);
  d.Bind("Services.grpc.dlp-adapter.requestTimeOut", dlp.RequestTimeout);
  d.Bind("Services.grpc.dlp-adapter.maxReceiveMessageSize",
         dlp.MaxReceiveMessageSize);
  d.Bind("Services.grpc.dlp-adapter.ssl.isEnabled", dlp.TLS.Enabled);
  d.Bind("Services.grpc.dlp-adapter.ssl.server.caCert", dlp.TLS.Server.CACert);
  d.Bind("Services.grpc.dlp-adapter.ssl.server.insecureSkipVerify",
         dlp.TLS.Server.SkipVerify);
  d.Bind("Services.grpc.dlp-adapter.ssl.client.privateKey", dlp.TLS.Client.Key);
  d.Bind("Services.grpc.dlp-adapter.ssl.client.cert", dlp.TLS.Client.Cert);
  d.Bind("Services.grpc.dlp-adapter.connections.minOpenConns",
         dlp.Connections.MinOpenConns);

  TracingConfig& tracing = c.Infrastructure.Tracing.Main;
  d.Bind("Infrastructure.Tracing.main.IsEnabled", tracing.IsEnabled);
  d.Bind("Infrastructure.Tracing.main.Environment", tracing.Environment);
  d.Bind("Infrastructure.Tracing.main.Host", tracing.Host);
  d.Bind("Infrastructure.Tracing.main.Port", tracing.Port);
  d.Bind("Infrastructure.Tracing.main.ServiceName", tracing.ServiceName);
  d.Bind("Infrastructure.Tracing.main.samplerTraceIDRatioBased",
         tracing.SamplerTraceIDRatioBased);

  d.Bind("Application.UserSessions.LifeTime",
         c.Application.UserSessions.LifeTime);
  d.Bind("Application.UserSessions.ExpiredRetentionTime",
         c.Application.UserSessions.ExpiredRetentionTime);
  d.Bind("Application.Scrambler.SecretKey", c.Application.Scrambler.SecretKey);
  d.Bind("Application.Scrambler.PreviousSecretKeys",
         c.Application.Scrambler.PreviousSecretKeys);
  d.Bind("Application.DLP.IsEnabled", c.Application.DLP.IsEnabled);
  d.Bind("Application.DLP.FileChunkSize", c.Application.DLP.FileChunkSize);
  d.Bind("Application.DLP.MaxConcurrentInspections",
         c.Application.DLP.MaxConcurrentInspections);
  d.Bind("Application.StubErrorText", c.Application.StubErrorText);
}

}  // namespace

Status Decode(const Node& root, Config& config) {
  Decoder d(root);
  BindFields(d, config);
  return d.Finish();
}

std::vector<std::string> KnownKeys() {
  KeyRecorder recorder;
  // BindFields needs a record to refer to; the recorder writes nothing into it.
  Config unused;
  BindFields(recorder, unused);
  // A member of a local variable is not moved implicitly on return; without std::move the list
  // would be copied.
  return std::move(recorder.paths);
}

}  // namespace cryptoengine::config
