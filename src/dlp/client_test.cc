/*
 * Exercises the client against a TestAdapter that records what it receives and can be told to
 * fail, break off or stall. The helpers build a pool, a client and sample requests, and the tests
 * then compare the recorded calls or the returned error text. They cover creation, the content of
 * both kinds of request, chunking, failures, time limits, cancellation and interceptors. File
 * requests hold views, so the data behind them has to live until the call returns.
 */
#include "dlp/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "config/byte_size.h"
#include "dlp/test_adapter.h"
#include "grpcclient/client_interceptors.h"
#include "observability/metrics.h"

namespace cryptoengine::dlp {
namespace {

using namespace std::chrono_literals;
using grpcclient::ConnPool;
using grpcclient::DialOptions;
using grpcclient::InterceptorFactories;
using Metadata = std::map<std::string, std::string>;

// Two connections per pool, so successive calls of one client go out on different ones. A failure
// to build the pool is printed with its cause.
std::shared_ptr<const ConnPool> Pool(const std::string& host,
                                     DialOptions dial = {}) {
  config::GRPCClientConfig c;
  c.Hosts = {host};
  c.Connections.MinOpenConns = 2;
  auto pool = ConnPool::New(observability::NewNopLogger(), std::move(dial), c);
  EXPECT_TRUE(pool) << pool.error().message();
  return std::move(*pool);
}

// The defaults suit tests about content: 5 s is ample for a responsive adapter, and "1000" is a
// chunk size in plain bytes. Tests about limits or chunking pass their own values.
std::unique_ptr<Client> NewClient(const std::string& host,
                                  std::chrono::nanoseconds timeout = 5s,
                                  std::string_view chunk = "1000") {
  auto client = Client::New(Pool(host), timeout, chunk);
  EXPECT_TRUE(client) << client.error().message();
  return std::move(*client);
}

// ConversationName and AuthorIP are left unset on purpose: the metadata test expects their keys to
// arrive with empty values.
InspectMessageInfo MessageInfo() {
  return {.OrganizationID = "org-1",
          .ConversationID = "chat-7",
          .MessageID = "msg-3",
          .AuthorID = "user-9",
          .AuthorEmail = "a@example.com",
          .CreatedAt = "2024-01-02T03:04:05Z",
          .HTTPMethod = "POST",
          .HTTPURL = "https://chat.example.com/api/messages"};
}

// Repeats the alphabet, so that lost or swapped chunks show up in a comparison. As 1000 is not a
// multiple of 26, neighbouring chunks differ: byte 0 is 'a', byte 1000 is 'm' and byte 2000 is
// 'y'.
std::string Data(size_t size) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + i % 26);
  return data;
}

// A request over `data`, which must outlive it.
InspectFileRequest File(std::string_view data, int64_t claimed_size = 1) {
  // The claimed size is independent of data.size(), which lets a test see which of the two is
  // sent. The message, conversation and e-mail fields stay empty.
  return {.FileData = data,
          .FileInfo = InspectFileInfo{.OrganizationID = "org-1",
                                      .AttachmentID = "att-5",
                                      .AuthorID = "user-9",
                                      .HTTPMethod = "PUT",
                                      .HTTPURL = "/files",
                                      .FileName = "report.pdf",
                                      .FileSize = claimed_size,
                                      .MimeType = "application/pdf"}};
}

TEST(ClientTest, ChunkSizeIsCheckedAtCreation) {
  TestAdapter adapter;
  // The first two texts fail in the parser, and the expected cause is taken from the parser
  // itself, so only the prefix is fixed here. The last two parse but do not reach one byte.
  const std::pair<const char*, std::string> cases[] = {
      {"",
       "parsing chunk size: " + config::ParseByteSize("").error().message()},
      {"12QB", "parsing chunk size: " +
                   config::ParseByteSize("12QB").error().message()},
      {"0", "chunk size value must be positive"},
      {"0.5", "chunk size value must be positive"},
  };
  for (const auto& [text, want] : cases) {
    auto client = Client::New(Pool(adapter.address()), 1s, text);
    ASSERT_FALSE(client) << text;
    EXPECT_EQ(client.error().message(), want);
  }
}

TEST(ClientTest, TextCarriesModeFactsAndEveryMetadataKey) {
  TestAdapter adapter;
  auto client = NewClient(adapter.address());
  ASSERT_TRUE(client->InspectText(CallContext(), "hello", MessageInfo()));
  ASSERT_EQ(adapter.texts().size(), 1u);
  const dlp_adapter_service::InspectTextRequest got = adapter.texts()[0];
  EXPECT_EQ(got.organization_id(), "org-1");
  EXPECT_EQ(got.mode(), dlp_adapter_service::INSPECTION_MODE_FAST);
  EXPECT_EQ(got.http_method(), "POST");
  EXPECT_EQ(got.http_url(), "https://chat.example.com/api/messages");
  EXPECT_EQ(got.content(), "hello");
  // Comparing whole maps makes an extra key fail the test as much as a missing one.
  EXPECT_EQ(Metadata(got.metadata().begin(), got.metadata().end()),
            (Metadata{{"message_id", "msg-3"},
                      {"sender_user_id", "user-9"},
                      {"sender_user_ip", ""},
                      {"sender_email", "a@example.com"},
                      {"send_date", "2024-01-02T03:04:05Z"},
                      {"chat_id", "chat-7"},
                      {"chat_name", ""}}));
}

TEST(ClientTest, NothingToSendOrNoOrganization) {
  TestAdapter adapter;
  auto client = NewClient(adapter.address());
  InspectMessageInfo no_org = MessageInfo();
  no_org.OrganizationID.clear();
  // Neither request carries any info, so these succeed only because emptiness is tested before the
  // organization.
  EXPECT_TRUE(client->InspectText(CallContext(), "", std::nullopt));
  EXPECT_TRUE(client->InspectFile(CallContext(), {.FileData = ""}));
  // Info that is absent and info with an empty organization must give the same error.
  for (const auto& info :
       {std::optional<InspectMessageInfo>(), std::optional(no_org)}) {
    Status s = client->InspectText(CallContext(), "text", info);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "organization_id is required");
  }
  const std::string ten = Data(10);
  InspectFileRequest file = File(ten);
  file.FileInfo->OrganizationID.clear();
  // The first request has data but no FileInfo; the second has FileInfo with its organization
  // cleared.
  for (auto& request : {InspectFileRequest{.FileData = "x"}, file}) {
    Status s = client->InspectFile(CallContext(), request);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "organization_id is required");
  }
  // Covers all the calls above: the successes for empty content and the refusals alike must stay
  // local.
  EXPECT_EQ(adapter.calls(), 0);
}

TEST(ClientTest, FileInfoFirstThenWholeChunksWithTheRemainderLast) {
  // The 2000-byte row pins that an exact multiple ends without an empty chunk. In the last row
  // "512kb" means 512 * 1000 = 512000 bytes, so 512001 bytes leave a remainder of one.
  const struct {
    size_t size;
    const char* chunk;
    std::vector<size_t> want;
  } cases[] = {
      {2500, "1000", {1000, 1000, 500}},
      {2000, "1000", {1000, 1000}},
      {1, "1000", {1}},
      {512001, "512kb", {512000, 1}},
  };
  for (const auto& c : cases) {
    TestAdapter adapter;
    auto client = NewClient(adapter.address(), 5s, c.chunk);
    const std::string data = Data(c.size);
    // 77 matches none of the data sizes, so finding it in filesize proves that the claimed value
    // was forwarded, not a measured one.
    const InspectFileRequest request = File(data, 77);
    ASSERT_TRUE(client->InspectFile(CallContext(), request));
    ASSERT_EQ(adapter.files().size(), 1u);
    const ReceivedFile got = adapter.files()[0];
    EXPECT_TRUE(got.info_first);
    EXPECT_EQ(got.chunk_sizes, c.want) << c.size;
    EXPECT_EQ(got.content, data);
    EXPECT_EQ(got.info.filesize(), 77);
    EXPECT_EQ(got.info.organization_id(), "org-1");
    EXPECT_EQ(got.info.mode(), dlp_adapter_service::INSPECTION_MODE_FAST);
    EXPECT_EQ(got.info.http_method(), "PUT");
    EXPECT_EQ(got.info.http_url(), "/files");
    EXPECT_EQ(got.info.name(), "report.pdf");
    EXPECT_EQ(got.info.mime_type(), "application/pdf");
    EXPECT_EQ(Metadata(got.info.metadata().begin(), got.info.metadata().end()),
              (Metadata{{"message_id", ""},
                        {"attachment_id", "att-5"},
                        {"sender_user_id", "user-9"},
                        {"sender_user_ip", ""},
                        {"sender_email", ""},
                        {"send_date", ""},
                        {"chat_id", ""},
                        {"chat_name", ""}}));
  }
}

// Every failure ends the call with the adapter's status inside the step's
// text; none hangs past the time limit.
TEST(ClientTest, AdapterFailuresAndTimeLimits) {
  TestAdapter adapter;
  // Far longer than the 200 ms limits of the stalling cases, so the client's own deadline is what
  // ends them.
  adapter.set_stall(30s);
  // The adapter is destroyed when the lambda returns, which leaves an address where it no longer
  // listens.
  const std::string down = [] {
    TestAdapter gone;
    return gone.address();
  }();
  using B = TestAdapter::Behaviour;
  // A row lists two prefixes where the client may notice the failure either during a Write or only
  // at Finish, depending on timing. With a time-out of 0s the call is done before it starts, so no
  // channel is handed out and the file case already fails at "building stream".
  const struct {
    B behaviour;
    std::chrono::nanoseconds timeout;
    bool file;
    std::vector<std::string> want;  // any of these prefixes
  } cases[] = {
      {B::kFail,
       5s,
       false,
       {"inspecting text: rpc error: code = Unavailable desc = adapter "
        "refused"}},
      {B::kFail,
       5s,
       true,
       {"closing stream: rpc error: code = Unavailable desc = adapter "
        "refused"}},
      {B::kBreakAfterFirstChunk,
       5s,
       true,
       {"sending file chunk: rpc error: code = Aborted desc = stream reset",
        "closing stream: rpc error: code = Aborted desc = stream reset"}},
      {B::kStall,
       200ms,
       false,
       {"inspecting text: rpc error: code = DeadlineExceeded"}},
      {B::kStall,
       200ms,
       true,
       {"sending file chunk: rpc error: code = DeadlineExceeded",
        "closing stream: rpc error: code = DeadlineExceeded"}},
      {B::kAccept,
       0s,
       false,
       {"inspecting text: rpc error: code = DeadlineExceeded"}},
      {B::kAccept,
       0s,
       true,
       {"building stream: rpc error: code = DeadlineExceeded"}},
  };
  // Large enough that a stalled adapter stops the writes.
  const std::string large = Data(8 << 20);
  for (const auto& c : cases) {
    adapter.set_behaviour(c.behaviour);
    auto client = NewClient(adapter.address(), c.timeout);
    // At the default chunk size these 8388608 bytes take 8389 chunk writes.
    const InspectFileRequest file = File(large);
    const Status s =
        c.file ? client->InspectFile(CallContext(), file)
               : client->InspectText(CallContext(), "text", MessageInfo());
    ASSERT_FALSE(s) << c.want[0];
    bool matched = false;
    // Prefixes are compared because the description after the status code is not fixed in every
    // row.
    for (const auto& want : c.want)
      matched |= s.error().message().starts_with(want);
    EXPECT_TRUE(matched) << s.error().message();
  }

  // With 5 s to spare, the refused connection has to surface as Unavailable instead of running
  // into the deadline.
  auto unreachable = NewClient(down, 5s);
  const Status s =
      unreachable->InspectText(CallContext(), "text", MessageInfo());
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with(
      "inspecting text: rpc error: code = Unavailable"))
      << s.error().message();
}

TEST(ClientTest, CallersDeadlineAndCancellationApply) {
  TestAdapter adapter;
  adapter.set_behaviour(TestAdapter::Behaviour::kStall);
  // The client's time-out of 30 s leaves the caller's 100 ms as the nearer limit.
  auto client = NewClient(adapter.address(), 30s);
  const Status late = client->InspectText(
      CallContext().WithDeadline(DeadlineAfter(100ms)), "t", MessageInfo());
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().message().starts_with(
      "inspecting text: rpc error: code = DeadlineExceeded"))
      << late.error().message();

  // Declared before the thread that uses it, so the jthread joins before the stop source is
  // destroyed. The stop arrives from that thread while this one is blocked in InspectFile.
  std::stop_source cancel;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cancel.request_stop();
  });
  // The temporary string from Data lives until the end of this full expression, which keeps the
  // view in the request valid throughout the call.
  const Status cancelled = client->InspectFile(
      CallContext().WithStopToken(cancel.get_token()), File(Data(8 << 20)));
  ASSERT_FALSE(cancelled);
  // Searched for anywhere in the text, since the step named in front depends on what the stream
  // was doing when the stop came.
  EXPECT_NE(cancelled.error().message().find("code = Canceled"),
            std::string::npos)
      << cancelled.error().message();
}

TEST(ClientTest, RequestIDAndCountersTravelThroughTheDialOptions) {
  TestAdapter adapter;
  observability::MetricsRegistry metrics;
  // A callable that builds new factories at each invocation, so `dial` itself can be copied into
  // Pool. It refers to `metrics`, which is declared before the client and therefore outlives it.
  DialOptions dial{.interceptors = [&] {
    InterceptorFactories f;
    f.push_back(grpcclient::ClientMetricsInterceptor(metrics));
    f.push_back(grpcclient::RequestIDClientInterceptor("x-request-id"));
    return f;
  }};
  auto client = Client::New(Pool(adapter.address(), dial), 5s, "1000");
  ASSERT_TRUE(client);
  const CallContext ctx = CallContext().WithRequestID("req-42");
  ASSERT_TRUE((*client)->InspectText(ctx, "t", MessageInfo()));
  ASSERT_TRUE((*client)->InspectFile(ctx, File(Data(2500))));
  // One entry from the unary call and one from the stream: the interceptor has to cover both
  // kinds.
  EXPECT_EQ(adapter.request_ids(),
            (std::vector<std::string>{"req-42", "req-42"}));
  // Four messages for the file: the info, then chunks of 1000, 1000 and 500 bytes.
  EXPECT_EQ(
      metrics.Counter("grpc_client_msg_sent_total", "", {})
          .WithLabels({"client_stream", "dlp_adapter_service.DlpAdapterService",
                       "InspectFile"})
          .Value(),
      4u);
}

}  // namespace
}  // namespace cryptoengine::dlp
