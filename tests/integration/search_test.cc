// The search methods over gRPC with hostile input: nothing crashes or hangs
// the service, and every failure is INTERNAL with the operation's own text.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "client_crypto.h"
#include "proto/grpc/crypto_engine_service.grpc.pb.h"
#include "service_fixture.h"

namespace cryptoengine::testing {
namespace {

namespace pb = qm_crypto_engine;

// Runs search requests against a service process that SessionTest::SetUp starts before each test,
// using stub_ for the calls. One test sends unusable type numbers. The other builds large or
// broken inputs, wraps each request in a callable, runs the callables in turn and ends with an
// ordinary call to show that the process survived. The receive limit is raised in the constructor
// because SetUp writes options_ into the configuration before starting the process. The largest
// payload here is about 7 MB, which the default of 4MB would refuse.
class SearchTest : public SessionTest {
 protected:
  SearchTest() { options_.max_receive_message_size = "16MB"; }
};

// The cast lets numbers without a usable meaning reach the service. BuildTsquery must reject each
// of them, while BuildTsvector must still accept them when there is no data to work on.
TEST_F(SearchTest, TypeNumbersOtherThanOneAndTwoAreUnspecified) {
  for (int type : {0, 3, 7, -1}) {
    SCOPED_TRACE(type);
    grpc::ClientContext query_ctx;
    pb::BuildTsqueryRequest query;
    query.set_type(static_cast<pb::TsqueryType>(type));
    query.set_query("кошки");
    pb::BuildTsqueryResponse tsquery;
    const grpc::Status status =
        stub_->BuildTsquery(&query_ctx, query, &tsquery);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(status.error_message(),
              "tsquery type must be specified (SPELLING or WORDS)");

    // A ClientContext serves one call only, so the second call of each round has its own.
    grpc::ClientContext empty_ctx;
    pb::BuildTsvectorRequest empty;
    empty.set_type(static_cast<pb::TsqueryType>(type));
    pb::BuildTsvectorResponse tsvector;
    EXPECT_TRUE(stub_->BuildTsvector(&empty_ctx, empty, &tsvector).ok());
    EXPECT_EQ(tsvector.tsvector(), "");
  }
}

TEST_F(SearchTest, HostileInputNeitherCrashesNorHangs) {
  // The size is checked before each append, so the last word may overshoot. The words run from
  // слово0 to слово63194, 1,000,010 bytes in UTF-8, and the number keeps them distinct so that
  // duplicates cannot be folded away.
  const std::string big_query = [] {
    std::string q;
    for (int i = 0; q.size() < 1000000; ++i) {
      q += "слово" + std::to_string(i) + " ";
    }
    return q;
  }();
  // Covers several kinds of damage: bytes that never occur in UTF-8 (FF, FE), a lead byte followed
  // by a space, a three-byte sequence cut after two, and an encoded surrogate. Readable letters
  // stand between them. It is only ever sent as data, never as a query.
  const std::string bad_utf8 = "\xff\xfe\xc3 кош\xe2\x82ки \xed\xa0\x80";
  // 100,000 values that look sealed but open under no key.
  const std::string many_values = [] {
    // Each element is 70 bytes, so the loop yields 7,000,000 bytes.
    std::string elements;
    for (int i = 0; i < 100000; ++i) {
      elements +=
          R"({"type":"text","text":"QUFB)" + std::string(40, 'A') + R"("},)";
    }
    // Every generated element ends in a comma, so this readable last one is also what keeps the
    // array valid JSON.
    return R"({"formatted_content":{"elements":[)" + elements +
           R"({"type":"text","text":"кошки"}]}})";
  }();
  // Nothing is closed. A strict parser is already 100,001 levels deep when the second brace breaks
  // the syntax, so one that recurses per level would need that many stack frames.
  const std::string deep = std::string(100000, '[') + std::string(100000, '{');

  auto prepare = [&](std::string query, std::string data, std::string path) {
    // The inner lambda copies the strings because the parameters are gone once prepare returns,
    // while the callable is kept in cases and run later.
    return [=, this](grpc::ClientContext* ctx) {
      pb::PrepareSearchResultsRequest request;
      request.set_query(query);
      pb::EncryptedMessage* hit = request.add_messages();
      hit->set_id("1");
      hit->set_data(data);
      // An empty path leaves the list empty, which is a different request from a list holding one
      // empty string.
      if (!path.empty()) hit->add_json_paths(path);
      pb::PrepareSearchResultsResponse response;
      return stub_->PrepareSearchResults(ctx, request, &response);
    };
  };
  auto tsvector = [&](int type, std::string data) {
    return [=, this](grpc::ClientContext* ctx) {
      pb::BuildTsvectorRequest request;
      request.set_type(static_cast<pb::TsqueryType>(type));
      request.set_data(data);
      // Both paths go with every payload: "a" fits the small ones, the second fits many_values.
      request.add_json_paths("a");
      request.add_json_paths("formatted_content.elements.#.text");
      pb::BuildTsvectorResponse response;
      return stub_->BuildTsvector(ctx, request, &response);
    };
  };
  auto tsquery = [&](int type, std::string query) {
    return [=, this](grpc::ClientContext* ctx) {
      pb::BuildTsqueryRequest request;
      request.set_type(static_cast<pb::TsqueryType>(type));
      request.set_query(query);
      pb::BuildTsqueryResponse response;
      return stub_->BuildTsquery(ctx, request, &response);
    };
  };
  auto tokenize = [&](std::string data) {
    return [=, this](grpc::ClientContext* ctx) {
      pb::TokenizeContentRequest request;
      request.set_data(data);
      request.add_json_paths("formatted_content.elements.#.text");
      pb::TokenizeResponse response;
      return stub_->TokenizeContent(ctx, request, &response);
    };
  };
  struct Case {
    const char* name;
    std::function<grpc::Status(grpc::ClientContext*)> call;
  };
  // Every entry is expected to return OK, malformed JSON and bad UTF-8 included. The contents of
  // the responses are not checked.
  const Case cases[] = {
      {"1 MB words query", tsquery(2, big_query)},
      {"1 MB spelling query", tsquery(1, big_query)},
      {"1 MB query over a hit",
       prepare(big_query,
               R"({"formatted_content":{"elements":[{"type":"text","text":")" +
                   std::string(2048, 'x') + " слово99999\"}]}}",
               "")},
      {"100,000 values that do not open",
       prepare("кошки", many_values, "formatted_content.elements.#.text")},
      {"tokens of 100,000 values", tokenize(many_values)},
      {"words of 100,000 values", tsvector(2, many_values)},
      {"bad UTF-8 payload words", tsvector(2, R"({"a":")" + bad_utf8 + "\"}")},
      {"bad UTF-8 payload spelling",
       tsvector(1, R"({"a":")" + bad_utf8 + "\"}")},
      {"bad UTF-8 payload in a hit",
       prepare("кошки",
               R"({"formatted_content":{"elements":[{"type":"text",)"
               R"("text":")" +
                   bad_utf8 + "\"}]}}",
               "")},
      {"malformed JSON", tsvector(2, R"({"a":"unclosed)")},
      {"deep nesting", tsvector(1, deep)},
      {"deep nesting in a hit", prepare("кошки", deep, "a.#.b")},
      {"formatted_content string",
       prepare("", R"({"formatted_content":"text"})", "")},
      {"formatted_content array",
       prepare("", R"({"formatted_content":[{"type":"text"}]})", "")},
      {"formatted_content number",
       prepare("", R"({"formatted_content":-1e999})", "")},
      {"formatted_content true",
       prepare("", R"({"formatted_content":true})", "")},
      {"formatted_content null",
       prepare("", R"({"formatted_content":null})", "")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No client deadline is set here, so the bound is the service's own time limit, and a call cut
    // short by it would fail the check below.
    grpc::ClientContext ctx;
    const grpc::Status status = c.call(&ctx);
    EXPECT_TRUE(status.ok())
        << status.error_code() << " " << status.error_message();
  }
  // A 1 MB query of distinct words over a 4 MB hit is a lot of work: it
  // ends at the call's deadline at the latest.
  {
    grpc::ClientContext ctx;
    // Three seconds is shorter than the service's usual 5s limit, so the client's deadline is the
    // one expected to expire.
    ctx.set_deadline(std::chrono::system_clock::now() +
                     std::chrono::seconds(3));
    const grpc::Status status = prepare(big_query, many_values, "")(&ctx);
    EXPECT_TRUE(status.ok() ||
                status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED)
        << status.error_code() << " " << status.error_message();
  }
  // The service is still serving.
  grpc::ClientContext ctx;
  pb::TokenizeQueryRequest request;
  request.set_query("кошки");
  pb::TokenizeResponse response;
  ASSERT_TRUE(stub_->TokenizeQuery(&ctx, request, &response).ok());
  EXPECT_EQ(response.tokens_size(), 1);
}

}  // namespace
}  // namespace cryptoengine::testing
