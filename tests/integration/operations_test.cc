// What operators' tools see on the service's ports: the standard gRPC health
// and reflection services beside the contract, and readiness while the
// process drains its running calls after a signal.
//
// The health and reflection messages are written and read as raw protobuf
// fields (no generated code for them is installed), with the field numbers of
// grpc/health/v1/health.proto and grpc/reflection/v1alpha/reflection.proto.
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/unknown_field_set.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/client_unary_call.h>
#include <grpcpp/impl/codegen/rpc_method.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "service_fixture.h"

namespace cryptoengine::testing {
namespace {

using google::protobuf::UnknownField;
using google::protobuf::UnknownFieldSet;
using grpc::internal::RpcMethod;

constexpr char kContract[] = "qm_crypto_engine.CryptoEngineService";
constexpr char kHealthCheck[] = "/grpc.health.v1.Health/Check";
constexpr char kHealthWatch[] = "/grpc.health.v1.Health/Watch";
constexpr char kReflection[] =
    "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo";

// HealthCheckResponse.status values.
constexpr uint64_t kServing = 1;
constexpr uint64_t kNotServing = 2;

grpc::ByteBuffer ToBuffer(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

std::string FromBuffer(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  (void)buffer.Dump(&slices);
  std::string out;
  for (const grpc::Slice& s : slices) {
    out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  }
  return out;
}

// A message whose one field `number` holds the text `value`.
std::string TextField(int number, const std::string& value) {
  UnknownFieldSet fields;
  fields.AddLengthDelimited(number, value);
  std::string out;
  fields.SerializeToString(&out);
  return out;
}

// The fields numbered `number` of a serialized message.
std::vector<const UnknownField*> Fields(const UnknownFieldSet& message,
                                        int number) {
  std::vector<const UnknownField*> out;
  for (int i = 0; i < message.field_count(); ++i) {
    if (message.field(i).number() == number) out.push_back(&message.field(i));
  }
  return out;
}

std::unique_ptr<UnknownFieldSet> Parse(const std::string& bytes) {
  auto message = std::make_unique<UnknownFieldSet>();
  EXPECT_TRUE(message->ParseFromString(bytes));
  return message;
}

// HealthCheckResponse.status (field 1); 0 when absent.
uint64_t HealthStatus(const std::string& response) {
  const auto message = Parse(response);
  const auto status = Fields(*message, 1);
  return status.empty() ? 0 : status.front()->varint();
}

struct CheckOutcome {
  grpc::Status status;
  uint64_t serving = 0;
};

CheckOutcome HealthCheck(grpc::Channel& channel, const std::string& service) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  grpc::ByteBuffer response;
  CheckOutcome out;
  out.status = grpc::internal::BlockingUnaryCall(
      &channel, RpcMethod(kHealthCheck, RpcMethod::NORMAL_RPC), &ctx,
      ToBuffer(TextField(1, service)), &response);
  if (out.status.ok()) out.serving = HealthStatus(FromBuffer(response));
  return out;
}

// One request on the reflection stream; the response.
std::unique_ptr<UnknownFieldSet> Reflect(grpc::Channel& channel,
                                         int request_field,
                                         const std::string& value) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  std::unique_ptr<grpc::ClientReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>>
      stream(grpc::internal::ClientReaderWriterFactory<
             grpc::ByteBuffer,
             grpc::ByteBuffer>::Create(&channel,
                                       RpcMethod(kReflection,
                                                 RpcMethod::BIDI_STREAMING),
                                       &ctx));
  EXPECT_TRUE(stream->Write(ToBuffer(TextField(request_field, value))));
  stream->WritesDone();
  grpc::ByteBuffer response;
  EXPECT_TRUE(stream->Read(&response));
  EXPECT_TRUE(stream->Finish().ok());
  return Parse(FromBuffer(response));
}

TEST(GrpcOperationsTest, HealthAndReflectionAnswerWithoutTouchingCallRecords) {
  TempDir dir;
  ServiceOptions options;
  Process service(
      {"-config", dir.Write("config.yaml", ServiceConfig(options))});
  std::shared_ptr<grpc::Channel> channel = Connect(options.grpc_port);

  struct HealthCase {
    std::string service;
    grpc::StatusCode code;
    uint64_t serving;
  };
  const HealthCase health_cases[] = {
      {"", grpc::StatusCode::OK, kServing},
      {kContract, grpc::StatusCode::OK, kServing},
      {"no.such.Service", grpc::StatusCode::NOT_FOUND, 0},
  };
  for (const HealthCase& c : health_cases) {
    SCOPED_TRACE(c.service);
    const CheckOutcome got = HealthCheck(*channel, c.service);
    EXPECT_EQ(got.status.error_code(), c.code) << got.status.error_message();
    EXPECT_EQ(got.serving, c.serving);
  }

  // list_services (request field 7) -> list_services_response (6), whose
  // services (1) carry their names (1).
  const auto listed = Reflect(*channel, 7, "");
  const auto list = Fields(*listed, 6);
  ASSERT_EQ(list.size(), 1u);
  const auto services = Parse(list.front()->length_delimited());
  std::set<std::string> names;
  for (const UnknownField* entry : Fields(*services, 1)) {
    const auto service = Parse(entry->length_delimited());
    for (const UnknownField* name : Fields(*service, 1)) {
      names.insert(name->length_delimited());
    }
  }
  EXPECT_EQ(names, (std::set<std::string>{
                       kContract, "grpc.health.v1.Health",
                       "grpc.reflection.v1alpha.ServerReflection"}));

  // file_containing_symbol (4) -> file_descriptor_response (4) with the
  // serialized file descriptors (1): a tool learns the whole contract.
  const auto described = Reflect(*channel, 4, kContract);
  const auto files = Fields(*described, 4);
  ASSERT_EQ(files.size(), 1u);
  const auto file_list = Parse(files.front()->length_delimited());
  int methods = -1;
  for (const UnknownField* file : Fields(*file_list, 1)) {
    google::protobuf::FileDescriptorProto proto;
    ASSERT_TRUE(proto.ParseFromString(file->length_delimited()));
    for (const auto& s : proto.service()) {
      if (proto.package() + "." + s.name() == kContract)
        methods = s.method_size();
    }
  }
  EXPECT_EQ(methods, 21);

  // None of these calls is a call of the contract: no counter of the
  // contract moved, no other service has counters, nothing was logged.
  httplib::Client http("127.0.0.1", options.monitoring_port);
  auto metrics = http.Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->body.find("grpc.health"), std::string::npos);
  EXPECT_EQ(metrics->body.find("grpc.reflection"), std::string::npos);
  for (const std::string& line :
       LinesWith(metrics->body, "grpc_server_started_total{")) {
    EXPECT_TRUE(line.ends_with(" 0")) << line;
  }
  EXPECT_TRUE(LinesWith(service.Stderr(), "call\"").empty())
      << service.Stderr();
}

TEST(DrainTest, ReadinessAndHealthFailFromTheSignalWhileCallsFinish) {
  TempDir dir;
  ServiceOptions options;
  // Long enough for the whole drain to be looked at before the open call's
  // time limit would end it.
  Process service({"-config", dir.Write("config.yaml", ServiceConfig(options))},
                  {{"LISTEN_GRPC_MAXREQUESTPROCESSINGTIME", "60s"}});
  std::shared_ptr<grpc::Channel> channel = Connect(options.grpc_port);
  httplib::Client http("127.0.0.1", options.monitoring_port);

  grpc::ClientContext watch_ctx;
  std::unique_ptr<grpc::ClientReader<grpc::ByteBuffer>> watch(
      grpc::internal::ClientReaderFactory<grpc::ByteBuffer>::Create(
          channel.get(), RpcMethod(kHealthWatch, RpcMethod::SERVER_STREAMING),
          &watch_ctx, ToBuffer(TextField(1, ""))));
  grpc::ByteBuffer update;
  ASSERT_TRUE(watch->Read(&update));
  EXPECT_EQ(HealthStatus(FromBuffer(update)), kServing);
  auto ready = http.Get("/api/v1/ready");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 200);

  // A file stream that stays open, waiting for its header, until the test
  // ends its sending side.
  const std::string stream_method =
      std::string(kServicePrefix) + "EncryptFileStreamToPersistent";
  grpc::ClientContext stream_ctx;
  std::unique_ptr<grpc::ClientReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>>
      stream(grpc::internal::ClientReaderWriterFactory<
             grpc::ByteBuffer,
             grpc::ByteBuffer>::Create(channel.get(),
                                       RpcMethod(stream_method.c_str(),
                                                 RpcMethod::BIDI_STREAMING),
                                       &stream_ctx));
  const std::string started =
      std::string("grpc_server_started_total{") +
      R"(grpc_type="bidi_stream",grpc_service=")" + kContract +
      R"(",grpc_method="EncryptFileStreamToPersistent"})";
  for (int i = 0; i < 2000 && MetricValue(options.monitoring_port, started) < 1;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(MetricValue(options.monitoring_port, started), 1);

  service.Signal(SIGTERM);
  ASSERT_TRUE(service.WaitForStderr(R"("signal":"terminated")"));

  // Watchers hear NOT_SERVING while the stream still runs.
  ASSERT_TRUE(watch->Read(&update));
  EXPECT_EQ(HealthStatus(FromBuffer(update)), kNotServing);

  for (int i = 0; i < 2000; ++i) {
    ready = http.Get("/api/v1/ready");
    if (!ready || ready->status != 200) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 503);
  EXPECT_EQ(ready->body, R"({"status":"FAIL","health":{"shutdown":false,)"
                         R"("errors":["shutdown: service is stopping"]}})"
                         "\n");
  auto health = http.Get("/api/v1/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_TRUE(health->body.empty());

  // The running call ends on its own terms, then the process exits.
  stream->WritesDone();
  const grpc::Status ended = stream->Finish();
  EXPECT_EQ(ended.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_TRUE(ended.error_message().starts_with("receiving header: "))
      << ended.error_message();
  // A watcher still connected does not hold the process up.
  EXPECT_EQ(service.Wait(), 0) << service.Stderr();
  watch_ctx.TryCancel();
  (void)watch->Finish();
}

}  // namespace
}  // namespace cryptoengine::testing
