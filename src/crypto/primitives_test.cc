// The primitives under the Scrambler and the stream format, checked against
// the Wycheproof vectors for what they use: AES-256-GCM with 12-byte nonces
// and 16-byte tags, HKDF-SHA-256 and HMAC-SHA-256.
#include <gtest/gtest.h>
#include <simdjson.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/base64.h"
#include "crypto/aes_gcm.h"
#include "crypto/hkdf.h"
#include "crypto/hmac_sha256.h"
#include "crypto/p256.h"
#include "crypto/scrambler.h"

namespace cryptoengine::crypto {
namespace {

using Bytes = std::vector<uint8_t>;

// The environment variable, read at run time, wins over the compile-time macro of the same name,
// so a built test can be pointed at another data directory without a rebuild.
std::filesystem::path WycheproofFile(const char* name) {
  const char* env = std::getenv("CRYPTO_ENGINE_TESTDATA_DIR");
  return std::filesystem::path(env != nullptr ? env
                                              : CRYPTO_ENGINE_TESTDATA_DIR) /
         "wycheproof" / name;
}

// Reads two digits at a time in base 16, so "0aff" gives the bytes 0x0a and 0xff, and an empty
// string gives none. A lone last digit is dropped; a pair with no hex digit makes std::stoi throw.
Bytes Hex(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(
        std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::string_view AsText(const Bytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Loads a vector file, or skips the test when the test data is absent.
#define LOAD_OR_SKIP(parser, doc, name)                               \
  const auto path_##doc = WycheproofFile(name);                       \
  if (!std::filesystem::exists(path_##doc)) {                         \
    GTEST_SKIP() << "Wycheproof vectors not found at " << path_##doc; \
  }                                                                   \
  simdjson::dom::element doc = parser.load(path_##doc.string())

TEST(WycheproofTest, AesGcmSealsAndOpens) {
  simdjson::dom::parser parser;
  LOAD_OR_SKIP(parser, doc, "aes_gcm_test.json");
  int checked = 0;
  for (simdjson::dom::element group : doc["testGroups"]) {
    // The file gives sizes in bits: 256, 96 and 128 are a 32-byte key, a 12-byte nonce and a
    // 16-byte tag. Other groups must be skipped here, because the loop below views iv as exactly
    // 12 bytes without checking its length.
    if (int64_t(group["keySize"]) != 256 || int64_t(group["ivSize"]) != 96 ||
        int64_t(group["tagSize"]) != 128) {
      continue;
    }
    for (simdjson::dom::element t : group["tests"]) {
      const int64_t id = t["tcId"];
      const Bytes key = Hex(t["key"]), iv = Hex(t["iv"]), aad = Hex(t["aad"]),
                  msg = Hex(t["msg"]), ct = Hex(t["ct"]), tag = Hex(t["tag"]);
      const bool valid = std::string_view(t["result"]) == "valid";
      auto gcm = AesGcm::New(key);
      ASSERT_TRUE(gcm.has_value()) << id;
      std::span<const uint8_t, 12> nonce(iv.data(), 12);

      Bytes sealed = ct;
      sealed.insert(sealed.end(), tag.begin(), tag.end());
      Bytes opened(ct.size());
      auto status = gcm->Open(nonce, aad, sealed, opened.data());
      EXPECT_EQ(status.has_value(), valid) << "tcId " << id;
      if (valid) {
        EXPECT_EQ(opened, msg) << id;
        Bytes out(msg.size() + AesGcm::kTagSize);
        ASSERT_TRUE(gcm->Seal(nonce, aad, msg, out.data()).has_value());
        EXPECT_EQ(out, sealed) << id;
        // In place, as the stream format does it.
        Bytes buffer = msg;
        // The buffer grows before the span over it is taken, because resize may move the storage
        // and leave an earlier span dangling. The 16 added bytes receive the tag.
        buffer.resize(msg.size() + AesGcm::kTagSize);
        ASSERT_TRUE(gcm->Seal(nonce, aad, std::span(buffer).first(msg.size()),
                              buffer.data())
                        .has_value());
        EXPECT_EQ(buffer, sealed) << id;
        // Opening in place writes the plaintext over the front of the buffer, which keeps its full
        // length, so the next check compares just the first msg.size() bytes.
        ASSERT_TRUE(gcm->Open(nonce, aad, buffer, buffer.data()).has_value());
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + msg.size()), msg);
      }
      ++checked;
    }
  }
  // Without this, a file whose groups all fail the size filter would pass having tested nothing.
  EXPECT_GT(checked, 0) << "no AES-256-GCM vectors with 96-bit nonces";
}

TEST(WycheproofTest, HkdfSha256Derives) {
  simdjson::dom::parser parser;
  LOAD_OR_SKIP(parser, doc, "hkdf_sha256_test.json");
  int derive_key_cases = 0;
  for (simdjson::dom::element group : doc["testGroups"]) {
    for (simdjson::dom::element t : group["tests"]) {
      const int64_t id = t["tcId"];
      const Bytes ikm = Hex(t["ikm"]), salt = Hex(t["salt"]),
                  info = Hex(t["info"]), okm = Hex(t["okm"]);
      const int64_t size = t["size"];
      const bool valid = std::string_view(t["result"]) == "valid";
      Bytes out(size);
      // HKDF-SHA-256 can yield at most 255 * 32 = 8160 bytes, so a vector's validity can turn on
      // the requested size alone. The status has to agree with the vector either way.
      auto status = HkdfSha256(ikm, salt, info, out);
      EXPECT_EQ(status.has_value(), valid) << "tcId " << id;
      if (!valid) continue;
      EXPECT_EQ(out, okm) << id;
      // DeriveKey is the 32-byte case with no salt and no info; a shorter
      // output of HKDF is a prefix of a longer one.
      if (salt.empty() && info.empty() && size >= 32) {
        // The input keying material plays the part of the secret. The listed output may be longer
        // than 32 bytes: of a 42-byte okm, the last 10 are left out of this comparison.
        auto key = DeriveKey(AsText(ikm));
        ASSERT_TRUE(key.has_value());
        EXPECT_EQ(Bytes(key->begin(), key->end()),
                  Bytes(okm.begin(), okm.begin() + 32))
            << id;
        ++derive_key_cases;
      }
    }
  }
  // The DeriveKey check hangs on a condition inside the loop, so this count proves that it ran at
  // least once.
  EXPECT_GT(derive_key_cases, 0) << "no vector exercised DeriveKey";
}

TEST(WycheproofTest, HmacSha256Hashes) {
  simdjson::dom::parser parser;
  LOAD_OR_SKIP(parser, doc, "hmac_sha256_test.json");
  for (simdjson::dom::element group : doc["testGroups"]) {
    // Tags may be shorter than the full MAC: a size of 128 bits gives 16 bytes, and the comparison
    // below takes that many from the front of the 32.
    const size_t tag_bytes = int64_t(group["tagSize"]) / 8;
    for (simdjson::dom::element t : group["tests"]) {
      const int64_t id = t["tcId"];
      const Bytes key = Hex(t["key"]), msg = Hex(t["msg"]), tag = Hex(t["tag"]);
      const bool valid = std::string_view(t["result"]) == "valid";
      auto text = HashAndEncode(key, AsText(msg));
      ASSERT_TRUE(text.has_value()) << id;
      auto mac = DecodeBase64(*text);
      ASSERT_TRUE(mac.has_value());
      ASSERT_EQ(mac->size(), HmacSha256::kSize);
      // Computing a MAC succeeds for valid and invalid vectors alike; what tells them apart is
      // whether the computed prefix equals the listed tag. Comparing that outcome with `valid`
      // covers both kinds.
      EXPECT_EQ(mac->substr(0, tag_bytes) == AsText(tag), valid)
          << "tcId " << id;
      // The pooled object gives the same MAC, call after call.
      auto pooled = HmacSha256::New(key);
      ASSERT_TRUE(pooled.has_value());
      // The second round would differ if the first left message state behind in the keyed object.
      for (int round = 0; round < 2; ++round) {
        auto again = pooled->Compute(msg);
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(AsText(Bytes(again->begin(), again->end())), *mac) << id;
      }
    }
  }
}

TEST(AesGcmTest, RejectsKeysOtherThan32Bytes) {
  // 16 and 24 bytes are real AES key sizes, yet they are refused because the cipher is fixed at
  // AES-256; 31 and 33 sit on either side of the one accepted length.
  for (size_t size : {0, 16, 24, 31, 33}) {
    auto gcm = AesGcm::New(Bytes(size, 1));
    ASSERT_FALSE(gcm.has_value()) << size;
    EXPECT_EQ(gcm.error().message(),
              "creating cipher: invalid key size " + std::to_string(size));
  }
}

TEST(WycheproofTest, P256KeyParsingAndAgreement) {
  simdjson::dom::parser parser;
  LOAD_OR_SKIP(parser, doc, "ecdh_secp256r1_ecpoint_test.json");
  int agreed = 0, refused = 0;
  for (simdjson::dom::element group : doc["testGroups"]) {
    for (simdjson::dom::element t : group["tests"]) {
      const Bytes pub = Hex(t["public"]), priv = Hex(t["private"]),
                  shared = Hex(t["shared"]);
      const std::string_view result = t["result"];
      const int64_t id = t["tcId"];
      Result<P256PublicKey> peer = P256PublicKey::Parse(pub);
      // Only the 65-byte uncompressed form is accepted, so valid vectors in
      // compressed form are refused too.
      const bool uncompressed = pub.size() == 65 && pub[0] == 0x04;
      // Any result other than "invalid" counts as usable here, as long as the form is
      // uncompressed. The continue keeps a refused key from being dereferenced below.
      if (result == "invalid" || !uncompressed) {
        EXPECT_FALSE(peer.has_value()) << "tcId " << id;
        ++refused;
        continue;
      }
      ASSERT_TRUE(peer.has_value()) << "tcId " << id << ": " << peer.error().message();
      Result<P256PrivateKey> key = P256PrivateKey::FromScalar(priv);
      ASSERT_TRUE(key.has_value()) << "tcId " << id;
      SharedSecret secret;
      ASSERT_TRUE(key->SharedSecretWith(*peer, secret).has_value()) << "tcId " << id;
      EXPECT_EQ(Bytes(secret.bytes().begin(), secret.bytes().end()), shared)
          << "tcId " << id;
      ++agreed;
    }
  }
  EXPECT_GT(agreed, 100);
  EXPECT_GT(refused, 20);
}

TEST(P256Test, RefusesMalformedKeysWithTheirReason) {
  Result<P256PrivateKey> key = P256PrivateKey::Generate();
  ASSERT_TRUE(key.has_value());
  Result<P256PublicKeyBytes> pub = key->PublicKey();
  ASSERT_TRUE(pub.has_value());
  Bytes good(pub->begin(), pub->end());
  Bytes off_curve = good;
  // Flips the lowest bit of Y. A given X has at most two matching Y values, so the altered pair is
  // off the curve except by a negligible chance, while length and prefix stay right.
  off_curve[64] ^= 1;
  Bytes no_prefix(good.begin() + 1, good.end());
  Bytes compressed(good.begin(), good.begin() + 33);
  // A compressed point is X behind a prefix that gives the parity of Y, 0x02 for even and 0x03 for
  // odd. This one is well formed, so it is refused for its length alone.
  compressed[0] = 0x02 | (good[64] & 1);
  struct Case {
    Bytes encoded;
    std::string reason;
  };
  // The cases get further step by step: wrong lengths, then the right length with a wrong first
  // byte, then the right form with bad coordinates.
  const Case cases[] = {
      {{}, "want 65 bytes, got 0"},
      {compressed, "want 65 bytes, got 33"},
      {no_prefix, "want 65 bytes, got 64"},
      {Bytes(65, 0x05), "not in uncompressed form"},
      {off_curve, "point is not on the curve"},
  };
  for (const auto& c : cases) {
    Result<P256PublicKey> parsed = P256PublicKey::Parse(c.encoded);
    ASSERT_FALSE(parsed.has_value()) << c.reason;
    EXPECT_EQ(parsed.error().message(), c.reason);
  }
  EXPECT_TRUE(P256PublicKey::Parse(good).has_value());
}

TEST(P256Test, BothSidesAgree) {
  Result<P256PrivateKey> a = P256PrivateKey::Generate();
  Result<P256PrivateKey> b = P256PrivateKey::Generate();
  ASSERT_TRUE(a && b);
  Result<P256PublicKey> a_pub = P256PublicKey::Parse(*a->PublicKey());
  Result<P256PublicKey> b_pub = P256PublicKey::Parse(*b->PublicKey());
  ASSERT_TRUE(a_pub && b_pub);
  SharedSecret ab, ba;
  // Each side combines its own private key with the other's public key, and both reach the same
  // point, the base point multiplied by both scalars.
  ASSERT_TRUE(a->SharedSecretWith(*b_pub, ab).has_value());
  ASSERT_TRUE(b->SharedSecretWith(*a_pub, ba).has_value());
  EXPECT_TRUE(std::equal(ab.bytes().begin(), ab.bytes().end(), ba.bytes().begin()));

  // A key saved as its scalar agrees on the same secret once read back.
  std::array<uint8_t, kP256SharedSecretSize> scalar;
  ASSERT_TRUE(a->Scalar(scalar).has_value());
  Result<P256PrivateKey> a_again = P256PrivateKey::FromScalar(scalar);
  ASSERT_TRUE(a_again.has_value());
  SharedSecret again;
  ASSERT_TRUE(a_again->SharedSecretWith(*b_pub, again).has_value());
  EXPECT_TRUE(std::equal(ab.bytes().begin(), ab.bytes().end(), again.bytes().begin()));
}

}  // namespace
}  // namespace cryptoengine::crypto
