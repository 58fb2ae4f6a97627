/*
 * Runs an in-process gRPC server whose two handlers log each call before acting on the behaviour
 * set by the test. Both handlers first go through Record, which notes the request ID, metadata and
 * peer, then store the payload and choose a status. Handlers run on gRPC's own threads, so the
 * logs sit behind one mutex and the getters return copies, while the behaviour, stall time and
 * running counts are atomics.
 */
#include "dlp/test_adapter.h"

#include <grpcpp/server_builder.h>

#include <thread>

namespace cryptoengine::dlp {

namespace pb = ::dlp_adapter_service;

TestAdapter::TestAdapter(std::shared_ptr<grpc::ServerCredentials> credentials,
                         const std::string& address) {
  grpc::ServerBuilder builder;
  // The port the system picked for ":0" is written to port_ by BuildAndStart, not by this line.
  builder.AddListeningPort(address, std::move(credentials), &port_);
  builder.RegisterService(this);
  // Accept the clients' keep-alive pings, idle connections included.
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  // Lets clients ping an idle connection every 5 seconds; at gRPC's far longer default the server
  // would close such connections for too many pings.
  builder.AddChannelArgument(
      GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 5000);
  server_ = builder.BuildAndStart();
  if (!server_) port_ = 0;
}

TestAdapter::~TestAdapter() {
  // A deadline of now cancels running calls at once, so a handler inside Stall wakes within about
  // 5 ms instead of sleeping out its time while the members are still alive.
  if (server_) server_->Shutdown(std::chrono::system_clock::now());
}

std::vector<pb::InspectTextRequest> TestAdapter::texts() const {
  std::lock_guard lock(mu_);
  return texts_;
}
std::vector<ReceivedFile> TestAdapter::files() const {
  std::lock_guard lock(mu_);
  return files_;
}
std::vector<std::string> TestAdapter::request_ids() const {
  std::lock_guard lock(mu_);
  return request_ids_;
}
std::vector<std::map<std::string, std::string>> TestAdapter::metadata() const {
  std::lock_guard lock(mu_);
  return metadata_;
}
std::vector<std::string> TestAdapter::peers() const {
  std::lock_guard lock(mu_);
  return peers_;
}
int TestAdapter::calls() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(peers_.size());
}

// Adds one entry to each of three logs under a single lock, so index i means the same call in
// request_ids(), metadata() and peers(). A call without the header logs "" to keep them aligned.
void TestAdapter::Record(const grpc::ServerContext& ctx) {
  std::lock_guard lock(mu_);
  auto id = ctx.client_metadata().find("x-request-id");
  request_ids_.push_back(
      id == ctx.client_metadata().end()
          ? ""
          : std::string(id->second.data(), id->second.size()));
  std::map<std::string, std::string>& all = metadata_.emplace_back();
  for (const auto& [key, value] : ctx.client_metadata()) {
    // emplace ignores a key already present, so a repeated metadata key keeps the first value met.
    all.emplace(std::string(key.data(), key.size()),
                std::string(value.data(), value.size()));
  }
  std::string peer = ctx.peer();  // "ipv4:127.0.0.1:5555"
  peers_.push_back(peer.substr(peer.find(':') + 1));
}

void TestAdapter::Stall(grpc::ServerContext& ctx) {
  const auto until = std::chrono::steady_clock::now() + stall_.load();
  while (std::chrono::steady_clock::now() < until && !ctx.IsCancelled()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

grpc::Status TestAdapter::InspectText(grpc::ServerContext* ctx,
                                      const pb::InspectTextRequest* request,
                                      google::protobuf::Empty*) {
  Record(*ctx);
  {
    std::lock_guard lock(mu_);
    // Stored before the behaviour is looked at, so refused and stalled texts are listed too.
    texts_.push_back(*request);
  }
  switch (behaviour_.load()) {
    case Behaviour::kFail:
      return grpc::Status(grpc::StatusCode::UNAVAILABLE, "adapter refused");
    case Behaviour::kStall:
      Stall(*ctx);
      return grpc::Status::OK;
    default:
      return grpc::Status::OK;
  }
}

grpc::Status TestAdapter::InspectFile(
    grpc::ServerContext* ctx,
    grpc::ServerReader<pb::InspectFileRequest>* reader,
    google::protobuf::Empty*) {
  Record(*ctx);
  const int now = ++running_;
  // Raises the maximum without a lock. With now = 3 and a stored 2 the exchange writes 3; if
  // another call stored 4 meanwhile, the failed exchange reloads seen as 4 and the loop ends.
  for (int seen = max_running_; now > seen;) {
    if (max_running_.compare_exchange_weak(seen, now)) break;
  }
  // Lowers the count on every return path, the early ABORTED one included.
  struct Leave {
    std::atomic<int>& running;
    ~Leave() { --running; }
  } leave{running_};

  // Read once, so a change made during the stream does not affect this call.
  const Behaviour behaviour = behaviour_.load();
  if (behaviour == Behaviour::kStall) Stall(*ctx);
  ReceivedFile file;
  pb::InspectFileRequest message;
  bool first = true;
  while (reader->Read(&message)) {
    if (message.has_fileinfo()) {
      file.info = message.fileinfo();
      file.info_first = first;
    } else {
      file.chunk_sizes.push_back(message.chunk().size());
      file.content += message.chunk();
      if (behaviour == Behaviour::kBreakAfterFirstChunk) {
        // Returns before the file is stored, so a broken stream leaves no entry in files().
        return grpc::Status(grpc::StatusCode::ABORTED, "stream reset");
      }
    }
    first = false;
  }
  {
    // Reached on kFail as well, and when the client cancels, since Read then returns false; the
    // entry may hold only part of a file.
    std::lock_guard lock(mu_);
    files_.push_back(std::move(file));
  }
  if (behaviour == Behaviour::kFail) {
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, "adapter refused");
  }
  return grpc::Status::OK;
}

}  // namespace cryptoengine::dlp
