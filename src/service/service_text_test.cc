/*
 * Runs the text operations of a real Service end to end and opens their output with independently
 * built keys. The fixture's `storage_` comes from the same secret as the service, and the session
 * key is derived on the client's side, so a round trip shows that the service sealed under the
 * expected key. Tests feed a payload in whole form (raw sealed bytes) or path form (sealed values
 * inside JSON), then open the result and compare it with `kPayload`. The rest pin down how
 * failures surface: as an error, a validation report, a stub text or a log line.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "service/errors.h"
#include "service/test_client.h"

namespace cryptoengine::service {
namespace {

using testing::Client;
using testing::NewService;
using testing::StorageScrambler;

// Holds one value of each kind the path walk must tell apart: a string, a number, an empty string
// and an array of strings. `Open` rebuilds exactly this text, so a change here must be repeated
// there and in `PathForm`.
constexpr char kPayload[] =
    R"({"text":"hello","n":1,"empty":"","tags":["a","b"]})";

class TextTest : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, and `session_` needs both `service_` and
  // `client_`, so it must stay below them. The fill letter 's' is shared with `storage_`; with
  // different letters `storage_` could not open what the service seals.
  std::unique_ptr<Service> service_ = NewService('s', "[stub]");
  std::unique_ptr<crypto::Scrambler> storage_ = StorageScrambler('s');
  Client client_;
  std::pair<Session, std::unique_ptr<crypto::Scrambler>> session_ =
      client_.Open(*service_);
  const crypto::Scrambler& session_key() const { return *session_.second; }

  std::string Seal(const crypto::Scrambler& s, std::string_view text) {
    return *s.EncryptAndEncode(text);
  }
  // The payload with "text" and both tags sealed under `s`.
  std::string PathForm(const crypto::Scrambler& s) {
    // `n` and `empty` stay as they are, since path form seals non-empty strings. The text has no
    // spaces between tokens because `Open` finds its values by searching for exact pieces such as
    // `"tags":["`.
    return R"({"text":")" + Seal(s, "hello") +
           R"(","n":1,"empty":"","tags":[")" + Seal(s, "a") + R"(",")" +
           Seal(s, "b") + R"("]})";
  }
  // Opens "text" and the tags of a path-form payload under `s`.
  std::string Open(const crypto::Scrambler& s, std::string_view payload) {
    // Returns the text between the end of `key_start` and the next quote. For `"text":"`, found at
    // index 1 and 8 characters long, the value starts at 9. The next quote is the end of the value
    // because base64 text contains none.
    auto sealed = [&](std::string_view key_start) {
      size_t at = payload.find(key_start) + key_start.size();
      return std::string(payload.substr(at, payload.find('"', at) - at));
    };
    // `n` and `empty` are written here as literals, not read from `payload`. Equality with
    // `kPayload` therefore proves the three opened values and says nothing about the untouched
    // ones, which a test has to check separately.
    std::string out = R"({"text":")" +
                      *s.DecodeAndDecrypt(sealed(R"("text":")")) +
                      R"(","n":1,"empty":"","tags":[")";
    // 9 is the length of `"tags":["`, so `tags` points at the first character of the first tag.
    const size_t tags = payload.find(R"("tags":[")") + 9;
    // The inner search finds the quote closing the first tag, the outer one the quote opening the
    // second, and the final 1 steps past it. In `["a","b"]` that leads from a to b.
    const size_t second = payload.find('"', payload.find('"', tags) + 1) + 1;
    out += *s.DecodeAndDecrypt(
        payload.substr(tags, payload.find('"', tags) - tags));
    out += R"(",")" +
           *s.DecodeAndDecrypt(
               payload.substr(second, payload.find('"', second) - second)) +
           R"("]})";
    return out;
  }
  // `tags.#` reaches each element of the array. `empty` and `n` are listed although they hold
  // nothing to seal, so the tests also show that naming them leaves them unchanged.
  const std::vector<std::string> paths_ = {"text", "tags.#", "empty", "n"};
};

TEST_F(TextTest, EncryptTextToPersistentWholeAndPathForm) {
  auto whole =
      service_->EncryptTextToPersistent(CallContext(), {kPayload, {}, ""});
  ASSERT_TRUE(whole.has_value());
  // The payload is 50 bytes long, so the sealed form must be 78. Whole form is raw bytes, which is
  // why the next check uses `Decrypt` and not `DecodeAndDecrypt`.
  EXPECT_EQ(whole->Data.size(), std::string_view(kPayload).size() + 28);
  EXPECT_EQ(*storage_->Decrypt(whole->Data), kPayload);
  EXPECT_EQ(whole->KeyID, storage_->KeyID());
  EXPECT_FALSE(whole->ValidationReport.has_value());

  // The schema is blank but not empty. It must not be rejected as malformed, unlike `{not json` in
  // a later test.
  auto paths = service_->EncryptTextToPersistent(CallContext(),
                                                 {kPayload, paths_, " \n"});
  ASSERT_TRUE(paths.has_value());
  EXPECT_EQ(Open(*storage_, paths->Data), kPayload);
  // Covers what `Open` cannot show: the number and the empty string are still there, in place and
  // unsealed.
  EXPECT_NE(paths->Data.find(R"("n":1,"empty":"",)"), std::string::npos);

  // Empty data is still sealed in whole form, giving the 28 bytes that sealing adds. With paths
  // there is no value to seal, so the result is empty too, not an error about invalid JSON.
  auto empty = service_->EncryptTextToPersistent(CallContext(), {"", {}, ""});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->Data.size(), 28u);
  auto empty_paths =
      service_->EncryptTextToPersistent(CallContext(), {"", paths_, ""});
  ASSERT_TRUE(empty_paths.has_value());
  EXPECT_EQ(empty_paths->Data, "");
}

// Sealing at paths looks at the call's context as it goes, so a large
// payload stops near the call's deadline; a call already done seals nothing.
TEST_F(TextTest, DoneContextStopsSealingAtPaths) {
  // The stop is requested before either call, so the outcome does not depend on timing.
  std::stop_source stop;
  stop.request_stop();
  const CallContext done = CallContext().WithStopToken(stop.get_token());
  auto persistent =
      service_->EncryptTextToPersistent(done, {kPayload, paths_, ""});
  ASSERT_FALSE(persistent.has_value());
  EXPECT_EQ(persistent.error().message(), "encrypting paths: context canceled");

  // The input is properly sealed and is to be opened whole, so the expected message places the
  // stop at the sealing step, after the input has been opened.
  auto to_persistent = service_->ReEncryptTextToPersistent(
      done, {session_.first, *session_key().Encrypt(kPayload), paths_, "",
             true, false});
  ASSERT_FALSE(to_persistent.has_value());
  EXPECT_EQ(to_persistent.error().message(),
            "encrypting paths: context canceled");
}

TEST_F(TextTest, SchemaReportsDoNotStopAndBadSchemasDo) {
  // `kPayload` is an object without `missing`, so it breaks the schema. The call still succeeds
  // and seals the data, and the violation appears in the report alone.
  const std::string schema = R"({"type":"object","required":["missing"]})";
  auto reported =
      service_->EncryptTextToPersistent(CallContext(), {kPayload, {}, schema});
  ASSERT_TRUE(reported.has_value());
  ASSERT_TRUE(reported->ValidationReport.has_value());
  EXPECT_FALSE(reported->ValidationReport->Valid);
  EXPECT_EQ(*storage_->Decrypt(reported->Data), kPayload);

  auto bad = service_->EncryptTextToPersistent(CallContext(),
                                               {kPayload, {}, "{not json"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Is(ErrKind::kInvalidJSONSchema));
  // Only the start of the message is compared, as the rest is the JSON parser's own description of
  // the problem.
  EXPECT_TRUE(
      bad.error().message().starts_with("invalid JSON schema: invalid JSON: "))
      << bad.error().message();
}

TEST_F(TextTest, ReEncryptTextToSessionEveryRow) {
  // Both inputs hold the same content under the storage key, so one expected plaintext serves the
  // whole table.
  const std::string whole_stored = *storage_->Encrypt(kPayload);
  const std::string path_stored = PathForm(*storage_);
  struct Case {
    const char* name;
    bool decrypt_entire_input, encrypt_entire_output, with_paths;
    std::string input;
    // Tells the loop how to check the result: open it as one raw value, open the values inside the
    // JSON, or compare it byte for byte with the input.
    enum { kWholeSession, kPathSession, kUnchanged } form;
  };
  // Whole output wins over paths when both are given. An input opened whole with no paths is
  // sealed whole again even without `encrypt_entire_output`, so it does not leave as plain text.
  // With neither flags nor paths the data passes through, still sealed under the storage key.
  const Case cases[] = {
      {"whole in, no paths", true, false, false, whole_stored,
       Case::kWholeSession},
      {"whole in, whole out, paths", true, true, true, whole_stored,
       Case::kWholeSession},
      {"whole in, path out", true, false, true, whole_stored,
       Case::kPathSession},
      {"path in, whole out", false, true, true, path_stored,
       Case::kWholeSession},
      {"plain in, whole out", false, true, false, kPayload,
       Case::kWholeSession},
      {"path in, path out", false, false, true, path_stored,
       Case::kPathSession},
      {"nothing to do", false, false, false, path_stored, Case::kUnchanged},
  };
  for (const auto& c : cases) {
    // The two flags are positional and come in the order output, input.
    // `ReEncryptTextToPersistentRequest` declares them the other way round, and swapping two bools
    // compiles without complaint.
    auto result = service_->ReEncryptTextToSession(
        CallContext(), {session_.first, c.input,
                        c.with_paths ? paths_ : std::vector<std::string>{},
                        c.encrypt_entire_output, c.decrypt_entire_input});
    // The streamed message is evaluated only when the assertion fails, so `error()` is not called
    // on a successful result.
    ASSERT_TRUE(result.has_value())
        << c.name << ": " << result.error().message();
    switch (c.form) {
      case Case::kWholeSession:
        EXPECT_EQ(*session_key().Decrypt(result->Data), kPayload) << c.name;
        break;
      case Case::kPathSession:
        EXPECT_EQ(Open(session_key(), result->Data), kPayload) << c.name;
        break;
      case Case::kUnchanged:
        EXPECT_EQ(result->Data, c.input) << c.name;
        break;
    }
  }
}

TEST_F(TextTest, ReEncryptTextToSessionSealsPlainAndStubsUnopenable) {
  auto foreign = StorageScrambler('f');
  // Plain text of 40+ base64 letters that decodes to 29+ bytes counts as
  // ciphertext too.
  const std::string lookalike(44, 'A');
  // The four values cover the four outcomes: plain text gets sealed, a value sealed under another
  // key and a lookalike become the stub, and an empty string stays empty. The lookalike's 44
  // letters decode to 33 bytes, above the 29 that make text count as sealed.
  const std::string input = R"({"a":"plain","b":")" + Seal(*foreign, "x") +
                            R"(","c":")" + lookalike + R"(","d":""})";
  auto result = service_->ReEncryptTextToSession(
      CallContext(),
      {session_.first, input, {"a", "b", "c", "d"}, false, false});
  ASSERT_TRUE(result.has_value());
  auto value = [&](std::string_view key) {
    std::string_view data = result->Data;
    // Skips the key, its two quotes, the colon and the opening quote of the value: for `a` that is
    // 1 + 4 = 5 characters.
    size_t at = data.find(std::string("\"") + std::string(key) + "\":\"") +
                key.size() + 4;
    return std::string(data.substr(at, data.find('"', at) - at));
  };
  EXPECT_EQ(*session_key().DecodeAndDecrypt(value("a")), "plain");
  // The stub is itself sealed under the session key, so the client opens it like any other value.
  EXPECT_EQ(*session_key().DecodeAndDecrypt(value("b")), "[stub]");
  EXPECT_EQ(*session_key().DecodeAndDecrypt(value("c")), "[stub]");
  EXPECT_EQ(value("d"), "");

  // With an empty stub the replaced values leave as empty strings.
  auto no_stub = NewService('s', "");
  auto [session, key] = client_.Open(*no_stub);
  auto emptied = no_stub->ReEncryptTextToSession(
      CallContext(), {session, input, {"b"}, false, false});
  ASSERT_TRUE(emptied.has_value());
  EXPECT_NE(emptied->Data.find(R"("b":"")"), std::string::npos)
      << emptied->Data;
}

TEST_F(TextTest, ReEncryptTextToPersistentInputAndOutputForms) {
  const std::string whole = *session_key().Encrypt(kPayload);
  const std::string path_form = PathForm(session_key());

  // Both flags are false, yet the input is opened whole because no paths are given. `KeyID` is
  // reported even though this output is not sealed.
  auto plain_out = service_->ReEncryptTextToPersistent(
      CallContext(), {session_.first, whole, {}, "", false, false});
  ASSERT_TRUE(plain_out.has_value());
  EXPECT_EQ(plain_out->Data, kPayload);  // no paths, no whole output: plain
  EXPECT_EQ(plain_out->KeyID, storage_->KeyID());

  // Here the flags are in the order input, output: the values are opened at their paths, then the
  // resulting JSON is sealed as one value.
  auto whole_out = service_->ReEncryptTextToPersistent(
      CallContext(), {session_.first, path_form, paths_, "", false, true});
  ASSERT_TRUE(whole_out.has_value());
  EXPECT_EQ(*storage_->Decrypt(whole_out->Data), kPayload);

  auto paths_out = service_->ReEncryptTextToPersistent(
      CallContext(),
      {session_.first, whole, paths_, R"({"type":"object"})", true, false});
  ASSERT_TRUE(paths_out.has_value());
  EXPECT_EQ(Open(*storage_, paths_out->Data), kPayload);
  ASSERT_TRUE(paths_out->ValidationReport.has_value());
  EXPECT_TRUE(paths_out->ValidationReport->Valid);

  // An input that fails to open as a whole is an error. The stub applies to values at paths, not
  // to a complete payload.
  auto unopenable = service_->ReEncryptTextToPersistent(
      CallContext(), {session_.first, "garbage", {}, "", false, false});
  ASSERT_FALSE(unopenable.has_value());
  EXPECT_TRUE(unopenable.error().message().starts_with(
      "decrypting with session key: "));
}

TEST_F(TextTest, SessionChecksComeFirst) {
  // `x` is not a sealed value, so opening it would fail as well; the expected kind shows that the
  // missing session is noticed earlier.
  auto to_session = service_->ReEncryptTextToSession(
      CallContext(), {std::nullopt, "x", {}, true, true});
  ASSERT_FALSE(to_session.has_value());
  EXPECT_TRUE(to_session.error().Is(ErrKind::kSessionRequired));
  EXPECT_EQ(to_session.error().message(), "session required");

  // The signature covers the user ID, so changing that field alone invalidates it. The unreadable
  // data and the malformed schema are further errors that must not be reported in its place.
  Session forged = session_.first;
  forged.UserID = "someone else";
  auto to_persistent = service_->ReEncryptTextToPersistent(
      CallContext(), {forged, "x", {}, "{not json", false, false});
  ASSERT_FALSE(to_persistent.has_value());
  EXPECT_TRUE(to_persistent.error().Is(ErrKind::kInvalidSignature));
}

TEST_F(TextTest, ValidateEncryptedText) {
  // The `const` rule holds only for the opened text. Validating the sealed base64 value would fail
  // it, so a valid report proves that values are opened before the schema is applied.
  const std::string schema = R"({"properties":{"text":{"const":"hello"}}})";
  auto valid = service_->ValidateEncryptedText(
      CallContext(), {PathForm(*storage_), paths_, schema});
  ASSERT_TRUE(valid.has_value());
  ASSERT_TRUE(valid->ValidationReport.has_value());
  EXPECT_TRUE(valid->ValidationReport->Valid);

  // A payload in whole form is validated as its sealed bytes: not JSON.
  auto whole = service_->ValidateEncryptedText(
      CallContext(), {*storage_->Encrypt(kPayload), {}, schema});
  ASSERT_TRUE(whole.has_value());
  ASSERT_TRUE(whole->ValidationReport.has_value());
  EXPECT_FALSE(whole->ValidationReport->Valid);
  ASSERT_EQ(whole->ValidationReport->Errors.size(), 1u);
  EXPECT_EQ(whole->ValidationReport->Errors[0].Keyword, "parse");

  // With a blank schema there is nothing to validate against, so text that is not JSON gives
  // neither an error nor a report.
  auto none =
      service_->ValidateEncryptedText(CallContext(), {"not json", {}, "  "});
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->ValidationReport.has_value());
}

// However many values of a payload fail to open, one call logs the first 10
// one by one and the count of the rest in one line.
TEST_F(TextTest, ValuesThatDoNotOpenAreLoggedAFewTimesPerCall) {
  // Shared with the logger's output function, so the test can read and clear the same vector the
  // service's log lines go to.
  auto lines = std::make_shared<std::vector<std::string>>();
  const observability::SugaredLogger logger = testing::CapturingLogger(lines);
  // The stemmer is null: the calls in this test work without one.
  auto service = Service::New(logger, testing::Secret('s'), nullptr, "[stub]");
  ASSERT_TRUE(service.has_value());
  auto [session, key] = client_.Open(**service);

  struct Case {
    bool to_session;  // the re-encrypting walk instead of the opening one
    int failures;
    size_t logged;
    int unlogged;  // the count of the closing line; 0: no such line
  };
  // The cases sit on both sides of the limit: 10 failures give 10 lines and no closing line, 11
  // give 10 lines and a count of 1, and 20000 give 10 lines and a count of 19990.
  const Case cases[] = {
      {false, 3, 3, 0},          {false, 10, 10, 0},       {false, 11, 10, 1},
      {false, 20000, 10, 19990}, {true, 20000, 10, 19990}, {true, 2, 2, 0},
  };
  const std::string unopenable(44, 'A');  // looks sealed, opens under no key
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.failures) + (c.to_session ? " re" : ""));
    // The first item opens under the storage key and must not be counted, so the expected numbers
    // depend on `failures` alone.
    std::string payload = R"({"items":[")" + Seal(*storage_, "ok") + '"';
    for (int i = 0; i < c.failures; ++i) payload += ",\"" + unopenable + '"';
    payload += "]}";
    // Drops the lines of earlier cases and of opening the session, so the counts below belong to
    // one call.
    lines->clear();
    if (c.to_session) {
      ASSERT_TRUE((*service)->ReEncryptTextToSession(
          CallContext(), {session, payload, {"items.#"}, false, false}));
    } else {
      ASSERT_TRUE((*service)->ValidateEncryptedText(
          CallContext(), {payload, {"items.#"}, R"({"type":"object"})"}));
    }
    // The comma after `failed` keeps this search from matching the closing line, whose message
    // goes on with `for more values`.
    const auto each = testing::LinesWith(
        *lines, R"("msg":"decrypt failed, using stubErrorText")");
    // Must stop the test on a mismatch, because `each[0]` is read next.
    ASSERT_EQ(each.size(), c.logged);
    EXPECT_NE(each[0].find(R"("stubErrorText":"[stub]","error":)"),
              std::string::npos)
        << each[0];
    const auto rest = testing::LinesWith(
        *lines,
        R"("msg":"decrypt failed for more values, using stubErrorText")");
    if (c.unlogged == 0) {
      EXPECT_TRUE(rest.empty());
    } else {
      ASSERT_EQ(rest.size(), 1u);
      // The closing brace ends the number; without it an expected count of 1 would also match
      // 19990.
      EXPECT_NE(rest[0].find(R"("stubErrorText":"[stub]","count":)" +
                             std::to_string(c.unlogged) + "}"),
                std::string::npos)
          << rest[0];
    }
    // The two groups must account for the whole log, so no other line may be written during the
    // call.
    EXPECT_EQ(lines->size(), each.size() + rest.size());
  }
}

}  // namespace
}  // namespace cryptoengine::service
