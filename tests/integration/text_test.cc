// The text operations as a calling service and its client see them: the
// test opens every output itself, with the storage secret or with the
// session key it derives on the client side.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "client_crypto.h"
#include "process.h"
#include "proto/grpc/crypto_engine_service.grpc.pb.h"
#include "service_fixture.h"

namespace cryptoengine::testing {
namespace {

namespace pb = qm_crypto_engine;

// The JSON is compact, and the tests rely on that: Value() and the find() on the path form match
// raw text, so a space after a colon or comma would break them. The non-ASCII name takes
// multi-byte UTF-8 through sealing and opening.
constexpr char kPayload[] =
    R"({"user":{"name":"Ада"},"items":["x","y"],"n":5})";

class TextTest : public SessionTest {
 protected:
  // The sealed base64 text of string value `key` in `payload`.
  static std::string Value(const std::string& payload, const std::string& key) {
    // The searched text is the key plus four characters, two quotes, a colon and the value's
    // opening quote. For "name" that is 8 characters, so `at` lands on the first character of the
    // value. The key must be present in this compact spelling, and its first occurrence wins at
    // whatever depth it stands.
    const size_t at = payload.find("\"" + key + "\":\"") + key.size() + 4;
    // Base64 text contains neither quotes nor backslashes, so the next quote is the end of the
    // value.
    return payload.substr(at, payload.find('"', at) - at);
  }
};

// The same payload is sealed twice: without paths the response is one sealed block, with a path it
// stays JSON in which the named value alone is sealed.
TEST_F(TextTest, EncryptTextToPersistentWholeAndPathForm) {
  grpc::ClientContext whole_ctx;
  pb::EncryptTextToPersistentRequest whole;
  whole.set_data(kPayload);
  pb::EncryptTextToPersistentResponse sealed;
  ASSERT_TRUE(stub_->EncryptTextToPersistent(&whole_ctx, whole, &sealed).ok());
  // In the whole form data() holds the raw sealed bytes, so it is opened without the base64 step
  // that the path form needs.
  EXPECT_EQ(Open(storage_key_, sealed.data()), kPayload);
  // The key ID is the base64 of the SHA-1 of the decoded secret, so it identifies the key without
  // showing it.
  EXPECT_EQ(sealed.encryption_key_id(), Base64(Sha1(UnBase64Url(kTestSecret))));
  // The request carried no schema, and so the response must carry no report.
  EXPECT_FALSE(sealed.has_validation_report());

  // A ClientContext serves a single RPC, so the second call needs its own.
  grpc::ClientContext paths_ctx;
  // The copy keeps the data the same; the added path is the one difference between the two
  // requests.
  pb::EncryptTextToPersistentRequest paths = whole;
  paths.add_sensitive_data_json_paths("user.name");
  pb::EncryptTextToPersistentResponse path_form;
  ASSERT_TRUE(
      stub_->EncryptTextToPersistent(&paths_ctx, paths, &path_form).ok());
  // What was sealed is the bare string content: it opens to the name without its JSON quotes.
  EXPECT_EQ(Open(storage_key_, UnBase64(Value(path_form.data(), "name"))),
            "Ада");
  // Checks the rest of the document byte for byte, closing brace included, so a reordered or
  // reformatted output fails too.
  EXPECT_NE(path_form.data().find(R"("items":["x","y"],"n":5})"),
            std::string::npos);
}

// Walks one value through both directions: storage key to session key, then session key back to
// storage key. The test seals the inputs and opens the outputs itself, so two matching errors in
// the service cannot cancel out.
TEST_F(TextTest, StoredPayloadReachesTheClientAndComesBack) {
  // Stored in path form under the storage key...
  const std::string stored = std::string(R"({"user":{"name":")") +
                             Base64(Seal(storage_key_, "Ада")) + R"("},"n":5})";
  grpc::ClientContext to_session_ctx;
  pb::ReEncryptTextToSessionRequest to_session;
  *to_session.mutable_session() = session_;
  to_session.set_data(stored);
  // The dotted path reaches into the nested object; "n" is not named and stays plain.
  to_session.add_sensitive_data_json_paths("user.name");
  pb::ReEncryptTextToSessionResponse for_client;
  ASSERT_TRUE(
      stub_->ReEncryptTextToSession(&to_session_ctx, to_session, &for_client)
          .ok());
  // ...reaches the client under its session key...
  EXPECT_EQ(Open(session_key_, UnBase64(Value(for_client.data(), "name"))),
            "Ада");

  // ...and the client's whole payload goes back to storage.
  grpc::ClientContext to_storage_ctx;
  pb::ReEncryptTextToPersistentRequest to_storage;
  *to_storage.mutable_session() = session_;
  // The client's input is the raw sealed payload, not JSON with sealed values in it, and so no
  // paths are set.
  to_storage.set_data(Seal(session_key_, kPayload));
  to_storage.set_encrypt_entire_output(true);
  // kPayload has a "user" member and satisfies this schema. The result below is therefore a report
  // that is present, valid and empty of errors, unlike the absent report of a request without a
  // schema.
  to_storage.set_json_schema(R"({"type":"object","required":["user"]})");
  pb::ReEncryptTextToPersistentResponse stored_again;
  ASSERT_TRUE(stub_
                  ->ReEncryptTextToPersistent(&to_storage_ctx, to_storage,
                                              &stored_again)
                  .ok());
  EXPECT_EQ(Open(storage_key_, stored_again.data()), kPayload);
  // Fatal on purpose: reading an absent message yields protobuf defaults, which would give a
  // misleading failure on the next line.
  ASSERT_TRUE(stored_again.has_validation_report());
  EXPECT_TRUE(stored_again.validation_report().valid());
  EXPECT_EQ(stored_again.validation_report().errors_size(), 0);
}

// A value that does not open becomes the stub text; every call that opens
// values counts them in its trailer, so that no caller stores such a result
// unawares.
TEST_F(TextTest, ValuesReplacedByTheStubTextAreCountedInTheTrailer) {
  // A well-formed key that the service does not hold, so that values sealed with it are intact but
  // cannot be opened.
  const std::string other_key = DeriveKey("another storage secret");
  // Values "a" and "c" are sealed with the given key, "b" with the storage key in either case. A
  // failure in "a" must therefore not stop the work on "b" and "c".
  auto stored = [&](const std::string& key) {
    return R"({"a":")" + Base64(Seal(key, "first value")) + R"(","b":")" +
           Base64(Seal(storage_key_, "second value")) + R"(","c":")" +
           Base64(Seal(key, "third value")) + R"("})";
  };
  // With the storage key all three values open, giving "0"; with the other key "a" and "c" fail
  // and "b" opens, giving "2". The trailer is compared as text.
  for (const auto& [key, count] :
       {std::pair{storage_key_, "0"}, std::pair{other_key, "2"}}) {
    SCOPED_TRACE(count);
    const std::string data = stored(key);
    // This request lives outside the inner loop: both rounds reuse it, and the calls further down
    // copy their paths from it.
    pb::ReEncryptTextToSessionRequest to_session;
    *to_session.mutable_session() = session_;
    to_session.set_data(data);
    for (const char* path : {"a", "b", "c"}) {
      to_session.add_sensitive_data_json_paths(path);
    }
    // The flag changes the form of the output, not which values get opened, so the count must be
    // the same in both rounds.
    for (const bool whole : {false, true}) {
      to_session.set_encrypt_entire_output(whole);
      grpc::ClientContext ctx;
      pb::ReEncryptTextToSessionResponse out;
      // The call succeeds even when values did not open. The trailer is what tells such a result
      // from a complete one.
      ASSERT_TRUE(stub_->ReEncryptTextToSession(&ctx, to_session, &out).ok());
      EXPECT_EQ(StubTrailer(ctx), count) << "whole output " << whole;
    }

    grpc::ClientContext validate_ctx;
    // No session is set from here on: these calls open stored values, for which the storage key is
    // enough.
    pb::ValidateEncryptedTextRequest validate;
    validate.set_data(data);
    *validate.mutable_sensitive_data_json_paths() =
        to_session.sensitive_data_json_paths();
    pb::ValidateEncryptedTextResponse report;
    ASSERT_TRUE(
        stub_->ValidateEncryptedText(&validate_ctx, validate, &report).ok());
    EXPECT_EQ(StubTrailer(validate_ctx), count);

    // Search artefacts are made from the stub text in the value's place.
    grpc::ClientContext tokenize_ctx;
    pb::TokenizeContentRequest tokenize;
    tokenize.set_data(data);
    *tokenize.mutable_json_paths() = to_session.sensitive_data_json_paths();
    pb::TokenizeResponse tokens;
    ASSERT_TRUE(stub_->TokenizeContent(&tokenize_ctx, tokenize, &tokens).ok());
    EXPECT_EQ(StubTrailer(tokenize_ctx), count);
    grpc::ClientContext tsvector_ctx;
    pb::BuildTsvectorRequest tsvector;
    tsvector.set_type(pb::TSQUERY_TYPE_WORDS);
    tsvector.set_data(data);
    *tsvector.mutable_json_paths() = to_session.sensitive_data_json_paths();
    pb::BuildTsvectorResponse lexemes;
    ASSERT_TRUE(stub_->BuildTsvector(&tsvector_ctx, tsvector, &lexemes).ok());
    EXPECT_EQ(StubTrailer(tsvector_ctx), count);
  }

  // From the client: a value under its session key opens, one under another
  // key does not.
  grpc::ClientContext to_storage_ctx;
  // Here the input comes from the client, so the session key decides what opens: "a" is sealed
  // with it, "b" is not, and the expected count is 1.
  pb::ReEncryptTextToPersistentRequest to_storage;
  *to_storage.mutable_session() = session_;
  to_storage.set_data(R"({"a":")" + Base64(Seal(session_key_, "mine")) +
                      R"(","b":")" + Base64(Seal(other_key, "not mine")) +
                      R"("})");
  to_storage.add_sensitive_data_json_paths("a");
  to_storage.add_sensitive_data_json_paths("b");
  pb::ReEncryptTextToPersistentResponse persisted;
  ASSERT_TRUE(
      stub_->ReEncryptTextToPersistent(&to_storage_ctx, to_storage, &persisted)
          .ok());
  EXPECT_EQ(StubTrailer(to_storage_ctx), "1");
}

TEST_F(TextTest, ValidationReportsAndSchemaFailures) {
  grpc::ClientContext report_ctx;
  pb::ValidateEncryptedTextRequest validate;
  // This plain document breaks the schema below in two independent ways: "user" is missing, and
  // the item 1 is not a string.
  validate.set_data(R"({"items":[1]})");
  validate.set_json_schema(
      R"({"type":"object","required":["user"],"properties":{"items":{"items":{"type":"string"}}}})");
  pb::ValidateEncryptedTextResponse report;
  // Data that breaks the schema is a finding, not a failed call: the status is OK and the errors
  // are in the report.
  ASSERT_TRUE(
      stub_->ValidateEncryptedText(&report_ctx, validate, &report).ok());
  ASSERT_TRUE(report.has_validation_report());
  const auto& r = report.validation_report();
  EXPECT_FALSE(r.valid());
  // Two violations give at least three entries, because the list opens with a general entry for
  // the root whose keyword is "unknown".
  ASSERT_GE(r.errors_size(), 3);
  EXPECT_EQ(r.errors(0).path(), "$");
  EXPECT_EQ(r.errors(0).keyword(), "unknown");
  // The order of the entries after the first is left open, so the loop looks for both violations
  // anywhere in the list.
  bool required = false, item_type = false;
  for (const auto& e : r.errors()) {
    required |= e.keyword() == "required" && e.path() == "$";
    // The root is written "$", while a nested place is written as a slash path: "/items/0" is the
    // first element of "items".
    item_type |= e.keyword() == "type" && e.path() == "/items/0";
  }
  EXPECT_TRUE(required);
  EXPECT_TRUE(item_type);

  grpc::ClientContext bad_ctx;
  pb::EncryptTextToPersistentRequest bad;
  bad.set_data(kPayload);
  // A schema that cannot be parsed fails the call itself, in contrast to the mismatch above, which
  // is reported under an OK status.
  bad.set_json_schema("{not json");
  pb::EncryptTextToPersistentResponse nothing;
  grpc::Status status = stub_->EncryptTextToPersistent(&bad_ctx, bad, &nothing);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  // Only the prefix is compared; the detail that follows it may change without breaking the test.
  EXPECT_TRUE(
      status.error_message().starts_with("invalid JSON schema: invalid JSON: "))
      << status.error_message();
}

TEST_F(TextTest, SessionIsRequired) {
  grpc::ClientContext ctx;
  pb::ReEncryptTextToSessionRequest request;
  // The data is not sealed text either, yet the error must name the missing session.
  request.set_data("x");
  pb::ReEncryptTextToSessionResponse response;
  grpc::Status status = stub_->ReEncryptTextToSession(&ctx, request, &response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(status.error_message(), "session required");
}

}  // namespace
}  // namespace cryptoengine::testing
