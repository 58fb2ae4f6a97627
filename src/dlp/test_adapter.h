// A DLP adapter stand-in for tests: a real gRPC server on a loopback port
// that records what it receives and can be told to fail, to stall, or to
// break a file stream after its first chunk.
#ifndef CRYPTO_ENGINE_DLP_TEST_ADAPTER_H_
#define CRYPTO_ENGINE_DLP_TEST_ADAPTER_H_

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "proto/grpc/dlp_adapter_service.grpc.pb.h"

namespace cryptoengine::dlp {

struct ReceivedFile {
  dlp_adapter_service::InspectFileInfo info;
  bool info_first = false;  // the first message was the file info
  std::vector<size_t> chunk_sizes;
  std::string content;
};

class TestAdapter final
    : public dlp_adapter_service::DlpAdapterService::Service {
 public:
  enum class Behaviour { kAccept, kFail, kStall, kBreakAfterFirstChunk };

  // Listens on `address` ("127.0.0.1:0" picks a free port); port() is 0
  // when it cannot.
  explicit TestAdapter(std::shared_ptr<grpc::ServerCredentials> credentials =
                           grpc::InsecureServerCredentials(),
                       const std::string& address = "127.0.0.1:0");
  ~TestAdapter() override;

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  void set_behaviour(Behaviour b) { behaviour_ = b; }
  // kStall holds each call this long, or until the caller gives up, before
  // reading it.
  void set_stall(std::chrono::milliseconds d) { stall_ = d; }

  std::vector<dlp_adapter_service::InspectTextRequest> texts() const;
  std::vector<ReceivedFile> files() const;
  // The "x-request-id" of every call, in arrival order.
  std::vector<std::string> request_ids() const;
  // All metadata of every call (gRPC's own pseudo-headers aside), in
  // arrival order.
  std::vector<std::map<std::string, std::string>> metadata() const;
  // Calls per client address ("ip:port").
  std::vector<std::string> peers() const;
  int calls() const;
  // Calls running now, and the most that ever ran at once.
  int running() const { return running_; }
  int max_running() const { return max_running_; }

  grpc::Status InspectText(grpc::ServerContext* ctx,
                           const dlp_adapter_service::InspectTextRequest* req,
                           google::protobuf::Empty*) override;
  grpc::Status InspectFile(
      grpc::ServerContext* ctx,
      grpc::ServerReader<dlp_adapter_service::InspectFileRequest>* reader,
      google::protobuf::Empty*) override;

 private:
  void Record(const grpc::ServerContext& ctx);
  void Stall(grpc::ServerContext& ctx);

  std::atomic<Behaviour> behaviour_{Behaviour::kAccept};
  std::atomic<std::chrono::milliseconds> stall_{std::chrono::seconds(30)};
  std::atomic<int> running_{0};
  std::atomic<int> max_running_{0};
  mutable std::mutex mu_;
  std::vector<dlp_adapter_service::InspectTextRequest> texts_;
  std::vector<ReceivedFile> files_;
  std::vector<std::string> request_ids_;
  std::vector<std::map<std::string, std::string>> metadata_;
  std::vector<std::string> peers_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace cryptoengine::dlp

#endif  // CRYPTO_ENGINE_DLP_TEST_ADAPTER_H_
