/*
 * Exercises the service's construction, its sessions, and the small calls on sealed values:
 * comparing fields, taking initials and reading the key ID. The session tests play both ends: a
 * test client makes a key pair, the service answers with a session record, and the client's secret
 * is held against what sessionScrambler() opens. Altered copies of one good record show which
 * fields the opening depends on. The remaining tests seal values with a Scrambler of their own
 * under the service's secret.
 */
#include "service/service.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "common/base64.h"
#include "crypto/p256.h"
#include "service/initials.h"
#include "service/test_client.h"

namespace cryptoengine::service {
namespace {

using crypto::P256PrivateKey;
using crypto::P256PublicKey;
using crypto::Scrambler;
using testing::Bytes;
using testing::Client;
using testing::NewService;
using testing::Secret;
using testing::TestStemmer;

// A secret that cannot be used has to stop construction, not a later call. The prefix names the
// step that failed, and the wrapped error keeps its kind for Is().
TEST(ServiceTest, NewNeedsAUsableSecret) {
  auto bad = Service::New(observability::NewNopLogger(), "not base64!",
                          TestStemmer(), "");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("creating storage scrambler: "))
      << bad.error().message();
  auto zero = Service::New(observability::NewNopLogger(), Secret('\0'),
                           TestStemmer(), "");
  ASSERT_FALSE(zero.has_value());
  EXPECT_TRUE(zero.error().Is(ErrKind::kEmptySecret));
  EXPECT_EQ(zero.error().message(), "creating storage scrambler: empty secret");
}

TEST(SessionTest, CreatedSessionAgreesWithTheClient) {
  auto service = NewService();
  Client client;
  auto created =
      service->CreateSession(CallContext(), {"user-1", client.PublicKey()});
  ASSERT_TRUE(created.has_value()) << created.error().message();
  const Session& s = created->Session;
  EXPECT_EQ(s.ID.size(), 36u);
  EXPECT_EQ(s.UserID, "user-1");
  // An uncompressed P-256 point: the byte 0x04 and two coordinates of 32 bytes. The 60 bytes below
  // are the 32-byte shared secret plus 28 that sealing adds.
  ASSERT_EQ(s.PublicKeyEncrypted.size(), 65u);
  EXPECT_EQ(s.PublicKeyEncrypted[0], '\x04');
  EXPECT_EQ(s.SharedKeyEncrypted.size(), 60u);
  ASSERT_EQ(s.Signature.size(), 32u);

  const std::string shared = client.SharedSecretWith(s);
  // The signature is recomputed with plain SHA-256 over ID, user ID and secret, in this order and
  // with nothing between them.
  const std::string signed_bytes = s.ID + s.UserID + shared;
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(Bytes(signed_bytes).data(), signed_bytes.size(), digest);
  EXPECT_EQ(s.Signature, std::string(reinterpret_cast<char*>(digest), 32));

  // Both sides hold the same session key.
  auto session_key = service->sessionScrambler(s);
  ASSERT_TRUE(session_key.has_value()) << session_key.error().message();
  auto client_key = Scrambler::New(shared);
  ASSERT_TRUE(client_key.has_value());
  // One side seals and the other opens, which works only if both derived the same key from the
  // secret.
  auto sealed = (*client_key)->Encrypt("hello");
  EXPECT_EQ(*(*session_key)->Decrypt(*sealed), "hello");
}

TEST(SessionTest, EverySessionIsNew) {
  auto service = NewService();
  Client client;
  auto a = service->CreateSession(CallContext(), {"u", client.PublicKey()});
  auto b = service->CreateSession(CallContext(), {"u", client.PublicKey()});
  ASSERT_TRUE(a && b);
  // User and client key are the same in both calls, so the differences come from the new ID and
  // the key pair made for each call.
  EXPECT_NE(a->Session.ID, b->Session.ID);
  EXPECT_NE(a->Session.PublicKeyEncrypted, b->Session.PublicKeyEncrypted);
  EXPECT_NE(client.SharedSecretWith(a->Session),
            client.SharedSecretWith(b->Session));
  EXPECT_NE(a->Session.Signature, b->Session.Signature);
}

TEST(SessionTest, EmptyUserIDIsBoundIntoTheSignature) {
  auto service = NewService();
  Client client;
  auto created =
      service->CreateSession(CallContext(), {"", client.PublicKey()});
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(created->Session.UserID, "");
  EXPECT_TRUE(service->sessionScrambler(created->Session).has_value());
}

TEST(SessionTest, BrokenClientKeysAreRefused) {
  auto service = NewService();
  const std::string good = Client().PublicKey();
  std::string off_curve = good;
  // Flips the lowest bit of the last byte, in the Y coordinate. Length and leading byte stay
  // right, so only the curve check can refuse the key.
  off_curve[64] ^= 1;
  const std::pair<std::string, std::string> cases[] = {
      {"", "broken public key: want 65 bytes, got 0"},
      {good.substr(0, 33), "broken public key: want 65 bytes, got 33"},
      {good.substr(1), "broken public key: want 65 bytes, got 64"},
      {off_curve, "broken public key: point is not on the curve"},
  };
  for (const auto& [key, text] : cases) {
    auto created = service->CreateSession(CallContext(), {"u", key});
    ASSERT_FALSE(created.has_value()) << text;
    EXPECT_TRUE(created.error().Is(ErrKind::kBrokenPublicKey));
    EXPECT_EQ(created.error().message(), text);
  }
}

TEST(SessionTest, AlteredRecordsDoNotOpen) {
  auto service = NewService();
  auto created =
      service->CreateSession(CallContext(), {"u", Client().PublicKey()});
  ASSERT_TRUE(created.has_value());
  const Session good = created->Session;

  Session id = good;
  // Swaps in another hex digit, so the ID keeps its shape and only the signature can tell.
  id.ID[0] = id.ID[0] == 'a' ? 'b' : 'a';
  Session user = good;
  user.UserID = "v";
  Session signature = good;
  signature.Signature.pop_back();
  for (const Session& s : {id, user, signature}) {
    auto opened = service->sessionScrambler(s);
    ASSERT_FALSE(opened.has_value());
    EXPECT_TRUE(opened.error().Is(ErrKind::kInvalidSignature));
    EXPECT_EQ(opened.error().message(), "invalid signature");
  }

  Session shared = good;
  // Damage here is caught when the secret is decrypted, before any signature is compared, hence
  // the other error.
  shared.SharedKeyEncrypted[20] ^= 1;
  auto opened = service->sessionScrambler(shared);
  ASSERT_FALSE(opened.has_value());
  EXPECT_TRUE(opened.error().message().starts_with("decrypting shared key: "));
  EXPECT_FALSE(opened.error().Is(ErrKind::kInvalidSignature));

  // The server's public key plays no part in opening.
  Session pub = good;
  pub.PublicKeyEncrypted = "x";
  EXPECT_TRUE(service->sessionScrambler(pub).has_value());

  // A new storage secret invalidates every session.
  auto other = NewService('t');
  auto moved = other->sessionScrambler(good);
  ASSERT_FALSE(moved.has_value());
  EXPECT_TRUE(moved.error().message().starts_with("decrypting shared key: "));
}

TEST(CompareEncryptedTest, ComparesPlaintexts) {
  auto service = NewService();
  auto storage = Scrambler::NewFromString(Secret('s'));
  ASSERT_TRUE(storage.has_value());
  auto seal = [&](std::string_view text) {
    return *(*storage)->EncryptAndEncode(text);
  };
  CompareEncryptedRequest request;
  // Equal is true here only for two sealed values with the same text: "plain" and "empty" hold
  // equal strings but were not sealed, and one value that does not open decides against its pair.
  request.Fields["same"] = {seal("text"), seal("text")};
  request.Fields["last-byte"] = {seal("texa"), seal("texb")};
  request.Fields["plain"] = {"text", "text"};
  request.Fields["empty"] = {"", ""};
  request.Fields["one-bad"] = {seal("text"), "bad"};
  auto response = service->CompareEncrypted(CallContext(), request);
  // Checked before the lookups, as operator[] would add a missing name and hide that it was left
  // out.
  ASSERT_EQ(response.Results.size(), 5u);
  EXPECT_TRUE(response.Results["same"].Equal);
  EXPECT_FALSE(response.Results["last-byte"].Equal);
  EXPECT_FALSE(response.Results["plain"].Equal);
  EXPECT_FALSE(response.Results["empty"].Equal);
  EXPECT_FALSE(response.Results["one-bad"].Equal);
  EXPECT_TRUE(service->CompareEncrypted(CallContext(), {}).Results.empty());
}

TEST(CalculateInitialsTest, OpensStoredValuesAndFallsBackToTheText) {
  auto service = NewService();
  auto storage = Scrambler::NewFromString(Secret('s'));
  auto foreign = Scrambler::NewFromString(Secret('f'));
  ASSERT_TRUE(storage && foreign);
  CalculateInitialsToPersistentRequest request;
  request.Fields["sealed"] = *(*storage)->EncryptAndEncode("Ada Lovelace");
  // Sealed under another secret, so it does not open in the service; the initials are then taken
  // from the encoded string itself, not from a stub text.
  const std::string unopenable = *(*foreign)->EncryptAndEncode("Ada Lovelace");
  request.Fields["foreign"] = unopenable;
  request.Fields["plain"] = "grace hopper";
  auto response =
      service->CalculateInitialsToPersistent(CallContext(), request);
  EXPECT_EQ(response.Initials["sealed"], "AL");
  EXPECT_EQ(response.Initials["foreign"], ComputeInitials(unopenable));
  EXPECT_EQ(response.Initials["plain"], "GH");
}

TEST(GetEncryptionKeyIDTest, IsTheStorageKeyID) {
  auto service = NewService();
  auto storage = Scrambler::NewFromString(Secret('s'));
  // Two Scramblers made apart from one secret report the same ID, so it depends on the secret and
  // not on the object.
  EXPECT_EQ(service->GetEncryptionKeyID(), (*storage)->KeyID());
  EXPECT_EQ(service->GetEncryptionKeyID().size(), 28u);
}

}  // namespace
}  // namespace cryptoengine::service
