#include "client/session_key.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "test_service.h"
#include "crypto/session_signature.h"

namespace cryptoengine::client {
namespace {

using testing::CreateSession;
using testing::FromMessage;

std::string Hex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(
        std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The Wycheproof ECDH vectors through the client's whole derivation: the
// vector's private key as a saved key, its public key as the service's
// ephemeral key in a session signed over the vector's shared secret. A
// valid uncompressed key must open the session into the key that HKDF of
// the shared secret gives; every other key must be refused. A shared secret
// of zeros makes no session key, on the service's side as on the client's.
TEST(SessionKeyTest, WycheproofKeyAgreement) {
  const char* env = std::getenv("CRYPTO_ENGINE_TESTDATA_DIR");
  const auto path =
      std::filesystem::path(env != nullptr ? env : CRYPTO_ENGINE_TESTDATA_DIR) /
      "wycheproof" / "ecdh_secp256r1_ecpoint_test.json";
  if (!std::filesystem::exists(path)) {
    GTEST_SKIP() << "Wycheproof vectors not found at " << path;
  }
  simdjson::dom::parser parser;
  simdjson::dom::element doc = parser.load(path.string());
  int opened = 0, refused = 0;
  for (simdjson::dom::element group : doc["testGroups"]) {
    for (simdjson::dom::element t : group["tests"]) {
      const int64_t id = t["tcId"];
      const std::string pub = Hex(t["public"]), shared = Hex(t["shared"]);
      std::string priv = Hex(t["private"]);
      // Scalars come with a sign byte or without leading zeros.
      while (priv.size() > kPrivateKeySize && priv[0] == '\0') priv.erase(0, 1);
      priv.insert(0, kPrivateKeySize - priv.size(), '\0');
      const bool uncompressed = pub.size() == 65 && pub[0] == 0x04;
      const bool usable =
          std::string_view(t["result"]) != "invalid" && uncompressed;

      Result<SessionKey> key = SessionKey::FromPrivateKey(Bytes(priv));
      ASSERT_TRUE(key.has_value()) << "tcId " << id;
      qm_crypto_engine::Session session;
      session.set_id("session-" + std::to_string(id));
      session.set_user_id("user");
      session.set_public_key_encrypted(pub);
      const auto signature =
          crypto::SessionSignature(session.id(), "user", Bytes(shared));
      session.set_signature(std::string(
          reinterpret_cast<const char*>(signature.data()), signature.size()));

      Result<std::unique_ptr<crypto::Scrambler>> scrambler = key->Open(session);
      if (!usable) {
        ASSERT_FALSE(scrambler.has_value()) << "tcId " << id;
        EXPECT_TRUE(scrambler.error().message().starts_with(
            "broken service public key: "))
            << "tcId " << id << ": " << scrambler.error().message();
        ++refused;
        continue;
      }
      if (shared == std::string(shared.size(), '\0')) {
        ASSERT_FALSE(scrambler.has_value()) << "tcId " << id;
        EXPECT_EQ(scrambler.error().message(), "empty secret");
        continue;
      }
      ASSERT_TRUE(scrambler.has_value())
          << "tcId " << id << ": " << scrambler.error().message();
      EXPECT_EQ((*scrambler)->key(), *crypto::DeriveKey(shared))
          << "tcId " << id;
      ++opened;
    }
  }
  EXPECT_GT(opened, 100);
  EXPECT_GT(refused, 20);
}

// Both halves hold the same key: what the service seals under the session
// the client opens, and the other way round.
TEST(SessionKeyTest, AgreesWithTheService) {
  auto service = service::testing::NewService();
  Result<SessionKey> key = SessionKey::Generate();
  ASSERT_TRUE(key.has_value());
  const qm_crypto_engine::Session session = CreateSession(*service, *key);
  auto client_side = key->Open(session);
  ASSERT_TRUE(client_side.has_value()) << client_side.error().message();
  auto service_side = service->sessionScrambler(FromMessage(session));
  ASSERT_TRUE(service_side.has_value());

  auto sealed = (*service_side)->EncryptAndEncode("from the service");
  EXPECT_EQ(*(*client_side)->DecodeAndDecrypt(*sealed), "from the service");
  sealed = (*client_side)->EncryptAndEncode("from the client");
  EXPECT_EQ(*(*service_side)->DecodeAndDecrypt(*sealed), "from the client");

  // A key saved and read back opens the same session.
  PrivateKeyBytes saved;
  ASSERT_TRUE(key->PrivateKey(saved).has_value());
  Result<SessionKey> again = SessionKey::FromPrivateKey(saved.bytes());
  ASSERT_TRUE(again.has_value());
  auto reopened = again->Open(session);
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ((*reopened)->key(), (*client_side)->key());
}

// A session changed on the way, or made for another key, is refused.
TEST(SessionKeyTest, RefusesSessionsItCannotTrust) {
  auto service = service::testing::NewService();
  Result<SessionKey> key = SessionKey::Generate();
  Result<SessionKey> other = SessionKey::Generate();
  ASSERT_TRUE(key && other);
  const qm_crypto_engine::Session good = CreateSession(*service, *key);

  struct Case {
    std::string label;
    qm_crypto_engine::Session session;
    const SessionKey* key;
    std::string error;
  };
  std::vector<Case> cases;
  auto changed = [&](auto change) {
    qm_crypto_engine::Session s = good;
    change(s);
    return s;
  };
  cases.push_back({"id", changed([](auto& s) { s.set_id(s.id() + "x"); }),
                   &*key, "invalid signature"});
  cases.push_back({"user id", changed([](auto& s) { s.set_user_id("user-2"); }),
                   &*key, "invalid signature"});
  cases.push_back({"signature",
                   changed([](auto& s) { s.mutable_signature()->pop_back(); }),
                   &*key, "invalid signature"});
  cases.push_back({"another client's key", good, &*other, "invalid signature"});
  cases.push_back({"service key cut", changed([](auto& s) {
                     s.mutable_public_key_encrypted()->resize(33);
                   }),
                   &*key, "broken service public key: want 65 bytes, got 33"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto opened = c.key->Open(c.session);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().message(), c.error);
  }
  EXPECT_EQ(SessionKey::FromPrivateKey(Bytes("short")).error().message(),
            "reading private key: want 32 bytes, got 5");
}

}  // namespace
}  // namespace cryptoengine::client
