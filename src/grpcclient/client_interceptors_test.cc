/*
 * Sends real calls over a loopback channel carrying both interceptors, then checks what the server
 * saw and what the registry counted. The fixture starts a fresh server, channel and registry for
 * every test, so counts start from zero. Requests go through AttachCallContext as in production
 * use, except for the stream, which is used only for counting.
 */
#include "grpcclient/client_interceptors.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <mutex>

#include "proto/grpc/dlp_adapter_service.grpc.pb.h"

namespace cryptoengine::grpcclient {
namespace {

namespace dlp = ::dlp_adapter_service;

// A DLP adapter that records the request IDs it receives.
class RecordingAdapter final : public dlp::DlpAdapterService::Service {
 public:
  // The content "fail" selects an error status, which gives the metrics test a call that ends
  // without a response.
  grpc::Status InspectText(grpc::ServerContext* ctx,
                           const dlp::InspectTextRequest* request,
                           google::protobuf::Empty*) override {
    Record(*ctx);
    if (request->content() == "fail") {
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "refused");
    }
    return grpc::Status::OK;
  }
  grpc::Status InspectFile(grpc::ServerContext* ctx,
                           grpc::ServerReader<dlp::InspectFileRequest>* reader,
                           google::protobuf::Empty*) override {
    Record(*ctx);
    dlp::InspectFileRequest chunk;
    // Drains the stream so that the client's writes are all consumed before the OK status.
    while (reader->Read(&chunk)) {
    }
    return grpc::Status::OK;
  }

  std::vector<std::string> request_ids() {
    std::lock_guard lock(mu_);
    return request_ids_;
  }

 private:
  void Record(const grpc::ServerContext& ctx) {
    std::lock_guard lock(mu_);
    std::string ids;
    // Joins repeated values with commas, so an ID sent twice would show up as "mine,abc" and fail
    // the comparison. A missing header gives "".
    for (auto [it, end] = ctx.client_metadata().equal_range("x-request-id");
         it != end; ++it) {
      ids += (ids.empty() ? "" : ",") +
             std::string(it->second.data(), it->second.size());
    }
    // The internal key must have been removed before the metadata reached the wire.
    EXPECT_EQ(
        ctx.client_metadata().count("x-crypto-engine-attached-request-id"), 0u);
    request_ids_.push_back(ids);
  }

  // Handlers run on server threads while the test thread reads the list.
  std::mutex mu_;
  std::vector<std::string> request_ids_;
};

class ClientInterceptorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(),
                             &port);
    builder.RegisterService(&adapter_);
    server_ = builder.BuildAndStart();
    std::vector<
        std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>>
        interceptors;
    interceptors.push_back(ClientMetricsInterceptor(metrics_));
    // Given in mixed case on purpose: the server looks up the lower-case form.
    interceptors.push_back(RequestIDClientInterceptor("X-Request-ID"));
    auto channel = grpc::experimental::CreateCustomChannelWithInterceptors(
        "127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(),
        grpc::ChannelArguments(), std::move(interceptors));
    stub_ = dlp::DlpAdapterService::NewStub(channel);
  }
  void TearDown() override { server_->Shutdown(); }

  grpc::Status InspectText(const CallContext& call, const std::string& content,
                           const std::string& own_id = "") {
    grpc::ClientContext ctx;
    // The caller's own ID is in the metadata before the interceptor runs, which is what makes it
    // win.
    if (!own_id.empty()) ctx.AddMetadata("x-request-id", own_id);
    AttachCallContext(call, ctx);
    dlp::InspectTextRequest request;
    request.set_content(content);
    google::protobuf::Empty empty;
    return stub_->InspectText(&ctx, request, &empty);
  }

  // Looks up a family by name alone, relying on Counter to return the one the interceptor
  // registered; the help text and label names passed here are placeholders.
  uint64_t Count(const std::string& family, std::vector<std::string> labels) {
    return metrics_.Counter(family, "", {}).WithLabels(labels).Value();
  }

  // Declared ahead of the stub so that it is destroyed after it: the channel's interceptors hold
  // references into this registry. The adapter likewise outlives the server that calls it.
  observability::MetricsRegistry metrics_;
  RecordingAdapter adapter_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<dlp::DlpAdapterService::Stub> stub_;
};

// Three calls cover the three outcomes: an attached ID is sent, an empty one sends no header, and
// a caller's "mine" suppresses the attached "abc".
TEST_F(ClientInterceptorsTest, RequestIDTravelsUnlessTheCallerSetsItsOwn) {
  EXPECT_TRUE(InspectText(CallContext().WithRequestID("abc"), "x").ok());
  EXPECT_TRUE(InspectText(CallContext(), "x").ok());
  EXPECT_TRUE(
      InspectText(CallContext().WithRequestID("abc"), "x", "mine").ok());
  EXPECT_EQ(adapter_.request_ids(),
            (std::vector<std::string>{"abc", "", "mine"}));
}

// Two unary calls, one refused, give 2 started and 2 sent but only 1 received, with one handled
// count under each status code.
TEST_F(ClientInterceptorsTest, CallsAreCounted) {
  const std::vector<std::string> unary = {
      "unary", "dlp_adapter_service.DlpAdapterService", "InspectText"};
  ASSERT_TRUE(InspectText(CallContext(), "x").ok());
  ASSERT_FALSE(InspectText(CallContext(), "fail").ok());
  EXPECT_EQ(Count("grpc_client_started_total", unary), 2u);
  EXPECT_EQ(Count("grpc_client_msg_sent_total", unary), 2u);
  EXPECT_EQ(Count("grpc_client_msg_received_total", unary), 1u);
  // Builds the four-label key of the handled counter from the three shared labels.
  auto with = [&](const char* code) {
    auto labels = unary;
    labels.push_back(code);
    return labels;
  };
  EXPECT_EQ(Count("grpc_client_handled_total", with("OK")), 1u);
  EXPECT_EQ(Count("grpc_client_handled_total", with("InvalidArgument")), 1u);

  grpc::ClientContext ctx;
  google::protobuf::Empty empty;
  auto writer = stub_->InspectFile(&ctx, &empty);
  dlp::InspectFileRequest chunk;
  chunk.set_chunk("abc");
  // Three writes must give three sent messages for one started call; closing the stream adds none.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(writer->Write(chunk));
  writer->WritesDone();
  ASSERT_TRUE(writer->Finish().ok());
  const std::vector<std::string> stream = {
      "client_stream", "dlp_adapter_service.DlpAdapterService", "InspectFile"};
  EXPECT_EQ(Count("grpc_client_started_total", stream), 1u);
  EXPECT_EQ(Count("grpc_client_msg_sent_total", stream), 3u);
}

}  // namespace
}  // namespace cryptoengine::grpcclient
