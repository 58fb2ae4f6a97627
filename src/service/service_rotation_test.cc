// Storage key rotation: data sealed under a previous storage secret opens as
// if it were sealed under the current one, and moves to the current key
// through a session.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "service/test_client.h"

namespace cryptoengine::service {
namespace {

using testing::Client;
using testing::NewService;
using testing::Secret;
using testing::StorageScrambler;
using testing::TestStemmer;

// The tests seal either this whole value or only `text`, the one member named in paths_; `n` shows
// that the rest passes through unchanged.
constexpr char kPayload[] = R"({"text":"hello","n":1})";

// A service whose current secret is 'n' and whose previous secrets are 'o'
// then 'p', counting openings per previous key identifier.
class RotationTest : public ::testing::Test {
 protected:
  RotationTest() {
    const std::vector<std::string> previous = {Secret('o'), Secret('p')};
    // The last argument is called with a key identifier and returns the function that counts
    // openings under that key. Both capture `this`; the members are all constructed by the time
    // this body runs, so opened_ is ready although it is declared after service_.
    auto built = Service::New(observability::NewNopLogger(), Secret('n'),
                              TestStemmer(), "[stub]", Service::kMaxMessageSize,
                              nullptr, previous, [this](const std::string& id) {
                                return [this, id] { ++opened_[id]; };
                              });
    EXPECT_TRUE(built.has_value()) << built.error().message();
    service_ = std::move(*built);
    session_ = client_.Open(*service_);
  }

  // Seals only the value of `text` and keeps the layout of kPayload byte for byte: a full opening
  // must give kPayload again, and the sealed value must start at offset 9.
  std::string PathForm(const crypto::Scrambler& s) {
    return R"({"text":")" + *s.EncryptAndEncode("hello") + R"(","n":1})";
  }

  std::unique_ptr<Service> service_;
  Client client_;
  std::pair<Session, std::unique_ptr<crypto::Scrambler>> session_;
  std::map<std::string, int> opened_;
  const std::vector<std::string> paths_ = {"text"};
};

TEST_F(RotationTest, SessionRoundTripMovesStoredDataToTheCurrentKey) {
  const auto current = StorageScrambler('n');
  // 'n' is the control: data already under the current key takes the same route and must leave no
  // entry in opened_.
  for (char fill : {'n', 'o', 'p'}) {
    SCOPED_TRACE(fill);
    const auto stored = StorageScrambler(fill);
    const Session& session = session_.first;

    // Whole value and value at a path, through the session and back.
    auto whole = service_->ReEncryptTextToSession(
        CallContext(), {session, *stored->Encrypt(kPayload), {}, false, true});
    ASSERT_TRUE(whole.has_value()) << whole.error().message();
    auto whole_back = service_->ReEncryptTextToPersistent(
        CallContext(), {session, whole->Data, {}, "", true, true});
    ASSERT_TRUE(whole_back.has_value()) << whole_back.error().message();
    // `current` holds the secret 'n' alone, so opening here proves that the data was sealed anew
    // and not passed on under the old key.
    EXPECT_EQ(*current->Decrypt(whole_back->Data), kPayload);
    EXPECT_EQ(whole_back->KeyID, current->KeyID());

    auto paths = service_->ReEncryptTextToSession(
        CallContext(), {session, PathForm(*stored), paths_, false, false});
    ASSERT_TRUE(paths.has_value()) << paths.error().message();
    auto paths_back = service_->ReEncryptTextToPersistent(
        CallContext(), {session, paths->Data, paths_, "", false, false});
    ASSERT_TRUE(paths_back.has_value()) << paths_back.error().message();
    // paths_back is under the current key by now, so this opening adds nothing to opened_: the
    // whole value, the path value and the file make up the 3 per previous key. With the fourth
    // field true the result is one sealed value, not JSON with a sealed member.
    auto reopened = service_->ReEncryptTextToSession(
        CallContext(), {session, paths_back->Data, paths_, true, false});
    ASSERT_TRUE(reopened.has_value());
    EXPECT_EQ(*session_.second->Decrypt(reopened->Data), kPayload);
    EXPECT_NE(paths_back->Data.find(R"("n":1)"), std::string::npos);
    // The rewrapped value opens under the current key alone.
    const std::string value =
        paths_back->Data.substr(9, paths_back->Data.find('"', 9) - 9);
    // `value` starts after the nine characters {"text":" and ends before the next quote, so it is
    // the encoded value alone, which needs DecodeAndDecrypt rather than Decrypt.
    EXPECT_EQ(*current->DecodeAndDecrypt(value), "hello");

    // A "v1" file.
    auto file = service_->ReEncryptFileToSession(
        CallContext(), {session, *stored->Encrypt("file bytes")});
    ASSERT_TRUE(file.has_value()) << file.error().message();
    auto file_back = service_->ReEncryptFileToPersistent(CallContext(),
                                                         {session, file->Data});
    ASSERT_TRUE(file_back.has_value()) << file_back.error().message();
    EXPECT_EQ(*current->Decrypt(file_back->Data), "file bytes");
    EXPECT_EQ(file_back->KeyID, current->KeyID());
  }
  // Three stored values opened under each previous key; nothing counted for
  // the current one.
  EXPECT_EQ(opened_,
            (std::map<std::string, int>{{StorageScrambler('o')->KeyID(), 3},
                                        {StorageScrambler('p')->KeyID(), 3}}));
}

TEST_F(RotationTest, OpeningOperationsSeePreviousKeysAsTheCurrentOne) {
  const auto current = StorageScrambler('n');
  const auto old_key = StorageScrambler('p');
  const auto unknown = StorageScrambler('u');

  CompareEncryptedRequest compare;
  // Sealed under different keys, the two can only be found equal by opening both.
  compare.Fields["old-new"] = {*old_key->EncryptAndEncode("same"),
                               *current->EncryptAndEncode("same")};
  // Both open under the same previous key but differ in content, so Equal must come from the
  // plaintext and not from the key.
  compare.Fields["old-old"] = {*old_key->EncryptAndEncode("same"),
                               *old_key->EncryptAndEncode("other")};
  compare.Fields["unknown"] = {*unknown->EncryptAndEncode("same"),
                               *current->EncryptAndEncode("same")};
  auto compared = service_->CompareEncrypted(CallContext(), compare);
  EXPECT_TRUE(compared.Results["old-new"].Equal);
  EXPECT_FALSE(compared.Results["old-old"].Equal);
  EXPECT_FALSE(compared.Results["unknown"].Equal);

  CalculateInitialsToPersistentRequest initials;
  initials.Fields["old"] = *old_key->EncryptAndEncode("Ivan Petrov");
  initials.Fields["current"] = *current->EncryptAndEncode("Ivan Petrov");
  // The results are compared directly, without opening them, so the key that sealed the name must
  // leave no trace in them.
  auto got = service_->CalculateInitialsToPersistent(CallContext(), initials);
  EXPECT_EQ(got.Initials["old"], got.Initials["current"]);

  // Under a secret the service does not know: the stub text at a path, and
  // the error a service without previous keys gives for a whole value.
  auto stubbed = service_->ReEncryptTextToSession(
      CallContext(), {session_.first, PathForm(*unknown), paths_, true, false});
  ASSERT_TRUE(stubbed.has_value());
  EXPECT_EQ(*session_.second->Decrypt(stubbed->Data),
            R"({"text":"[stub]","n":1})");
  const std::string foreign = *unknown->Encrypt(kPayload);
  auto failed = service_->ReEncryptFileToSession(CallContext(),
                                                 {session_.first, foreign});
  ASSERT_FALSE(failed.has_value());
  // Built with the same current secret, so that a difference between the two messages could only
  // come from the previous keys.
  auto plain_service = NewService('n', "[stub]");
  auto plain_session = client_.Open(*plain_service);
  auto expected = plain_service->ReEncryptFileToSession(
      CallContext(), {plain_session.first, foreign});
  ASSERT_FALSE(expected.has_value());
  EXPECT_EQ(failed.error().message(), expected.error().message());
}

TEST(RotationConfigTest, BadPreviousSecretsStopConstruction) {
  struct Case {
    std::vector<std::string> previous;
    // A prefix of the expected message: the first case ends where the text of the decoding error
    // begins.
    std::string want;
  };
  // Positions in the messages count from 1: "%%" follows a valid secret and is reported as 2 of 2.
  // A previous secret equal to the current one is refused rather than ignored.
  const Case cases[] = {
      {{Secret('o'), "%%"},
       "creating storage scrambler: previous secret key 2 of 2: decoding "
       "secret: "},
      {{Secret('n')},
       "creating storage scrambler: previous secret key 1 of 1 is the "
       "current secret key"},
  };
  for (const Case& c : cases) {
    auto built =
        Service::New(observability::NewNopLogger(), Secret('n'), TestStemmer(),
                     "", Service::kMaxMessageSize, nullptr, c.previous);
    ASSERT_FALSE(built.has_value()) << c.want;
    EXPECT_EQ(built.error().message().rfind(c.want, 0), 0u)
        << built.error().message();
  }
}

}  // namespace
}  // namespace cryptoengine::service
