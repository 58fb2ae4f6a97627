// Sessions, comparison, initials and the key identifier, as a calling
// service and its client see them over gRPC.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "client_crypto.h"
#include "process.h"
#include "proto/grpc/crypto_engine_service.grpc.pb.h"
#include "service_fixture.h"

namespace cryptoengine::testing {
namespace {

namespace pb = qm_crypto_engine;

// Starts a service for each test but, unlike SessionTest, leaves session creation to the test, so
// that refused keys can be checked too. SetUp writes the configuration, starts the process and
// connects the stub, which the CreateSession helper and the tests then use. The tests act as both
// sides: they hold a client key, and they open or seal values with storage_key_, derived from the
// same secret that the configuration gives the service.
class SessionRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = std::make_unique<Process>(std::vector<std::string>{
        "-config", dir_.Write("config.yaml", ServiceConfig(options_))});
    stub_ = pb::CryptoEngineService::NewStub(Connect(options_.grpc_port));
  }

  // Returns the status instead of asserting, since some callers expect a failure. The session is
  // copied in either case, so check the status before using it.
  grpc::Status CreateSession(const std::string& user, const std::string& key,
                             pb::Session* session) {
    grpc::ClientContext ctx;
    pb::CreateSessionRequest request;
    request.set_user_id(user);
    request.set_client_public_key(key);
    pb::CreateSessionResponse response;
    grpc::Status status = stub_->CreateSession(&ctx, request, &response);
    *session = response.session();
    return status;
  }

  const std::string storage_key_ = DeriveKey(UnBase64Url(kTestSecret));
  ServiceOptions options_;
  TempDir dir_;
  std::unique_ptr<Process> service_;
  std::unique_ptr<pb::CryptoEngineService::Stub> stub_;
};

TEST_F(SessionRecordTest, ClientAgreesOnTheSessionAndItsSignature) {
  ClientKey client;
  pb::Session session;
  ASSERT_TRUE(CreateSession("user-7", client.PublicKey(), &session).ok());
  EXPECT_EQ(session.id().size(), 36u);
  EXPECT_EQ(session.user_id(), "user-7");
  // Fatal because the key is passed to SharedSecret next.
  ASSERT_EQ(session.public_key_encrypted().size(), 65u);
  EXPECT_EQ(session.shared_key_encrypted().size(), 60u);

  const std::string shared =
      client.SharedSecret(session.public_key_encrypted());
  // The signature is a plain SHA-256 over ID, user ID and shared secret, joined in that order
  // without separators. The client can recompute it because it derives the secret itself.
  EXPECT_EQ(session.signature(),
            Sha256(session.id() + session.user_id() + shared));
  // The record carries the same secret, sealed under the storage key.
  EXPECT_EQ(Open(storage_key_, session.shared_key_encrypted()), shared);
}

TEST_F(SessionRecordTest, BrokenClientKeysAreInvalidArgument) {
  const std::string good = ClientKey().PublicKey();
  std::string off_curve = good;
  // Flips the lowest bit of the byte at index 64, leaving the length and the first byte intact, so
  // a check of the format alone would not catch it.
  off_curve[64] ^= 1;
  // In order: empty, cut to 33 bytes, missing its first byte, and off the curve. All must give the
  // same message.
  for (const std::string& key :
       {std::string(), good.substr(0, 33), good.substr(1), off_curve}) {
    pb::Session session;
    grpc::Status status = CreateSession("u", key, &session);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(status.error_message(), "broken public key");
  }
}

TEST_F(SessionRecordTest, CompareInitialsAndKeyID) {
  grpc::ClientContext compare_ctx;
  pb::CompareEncryptedRequest compare;
  auto& fields = *compare.mutable_fields();
  // The two values come from separate Seal calls, and equality is expected to follow the text
  // inside.
  fields["same"].set_old_value(Base64(Seal(storage_key_, "text")));
  fields["same"].set_new_value(Base64(Seal(storage_key_, "text")));
  fields["differ"].set_old_value(Base64(Seal(storage_key_, "texa")));
  fields["differ"].set_new_value(Base64(Seal(storage_key_, "texb")));
  // Identical but unsealed values must not count as equal.
  fields["plain"].set_old_value("text");
  fields["plain"].set_new_value("text");
  // Indexing alone inserts the entry, with both values empty. It must still get a result of its
  // own.
  fields["absent"];
  pb::CompareEncryptedResponse compared;
  ASSERT_TRUE(stub_->CompareEncrypted(&compare_ctx, compare, &compared).ok());
  // Fatal because at() below needs the keys to be present.
  ASSERT_EQ(compared.results().size(), 4u);
  EXPECT_TRUE(compared.results().at("same").equal());
  EXPECT_FALSE(compared.results().at("differ").equal());
  EXPECT_FALSE(compared.results().at("plain").equal());
  EXPECT_FALSE(compared.results().at("absent").equal());

  grpc::ClientContext initials_ctx;
  // Unlike the comparison, this call takes sealed and plain values alike. Three words give AG: the
  // first and last words count, the middle one is skipped, and the sealed lower-case text comes
  // back as capitals.
  pb::CalculateInitialsToPersistentRequest initials;
  (*initials.mutable_fields())["sealed"] =
      Base64(Seal(storage_key_, "белый дом"));
  (*initials.mutable_fields())["plain"] = "alpha beta gamma";
  pb::CalculateInitialsToPersistentResponse computed;
  ASSERT_TRUE(
      stub_->CalculateInitialsToPersistent(&initials_ctx, initials, &computed)
          .ok());
  EXPECT_EQ(computed.initials().at("sealed"), "БД");
  EXPECT_EQ(computed.initials().at("plain"), "AG");

  grpc::ClientContext key_ctx;
  pb::GetEncryptionKeyIDResponse key_id;
  // The empty braces send a default request, as the identifier depends only on the service's
  // secret.
  ASSERT_TRUE(stub_->GetEncryptionKeyID(&key_ctx, {}, &key_id).ok());
  // Standard base64 of SHA-1 over the secret's bytes.
  EXPECT_EQ(key_id.encryption_key_id(), Base64(Sha1(UnBase64Url(kTestSecret))));
}

}  // namespace
}  // namespace cryptoengine::testing
