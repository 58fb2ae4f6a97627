/*
 * Checks the cipher object against fixed answers, then by its properties: sizes, round trips, and
 * refusal of damaged or foreign values with exact error texts. Make supplies objects built from
 * one shared secret, so separately built ones can be compared with each other. Construction,
 * decoding errors, threads and streams have tests of their own. The expected values are literal,
 * so a change in key derivation, value layout or message wording shows up here.
 */
#include "crypto/scrambler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/base64.h"
#include "crypto/fingerprint.h"

namespace cryptoengine::crypto {
namespace {

constexpr std::string_view kSecret = "correct horse battery staple";

std::unique_ptr<Scrambler> Make(std::string_view secret = kSecret) {
  auto s = Scrambler::New(secret);
  EXPECT_TRUE(s.has_value()) << s.error().message();
  return std::move(*s);
}

// Values computed independently from the documented construction.
TEST(ScramblerTest, MatchesKnownAnswers) {
  auto s = Make();
  const Key& key = s->key();
  EXPECT_EQ(EncodeBase64({reinterpret_cast<const char*>(key.data()), 32}),
            "YiOkkvNFphY9oCQD77GKRsrnqm6v3eHDcjPyc4bBAEs=");
  EXPECT_EQ(s->KeyID(), "q/eq1kOINtvlJqojGr3i0O73TUI=");
  EXPECT_EQ(ComputeKeyID(kSecret), s->KeyID());
  EXPECT_EQ(*s->HashAndEncode("hello"),
            "crWMYCa5dtVFkBvbMWHHbBxmARf2JxLSspOurbiW8ow=");
  EXPECT_EQ(*HashAndEncode(key, "hello"), *s->HashAndEncode("hello"));
  // This text and the MAC above share their first 16 characters, "crWMYCa5dtVFkBvb": those encode
  // 12 bytes, which are the nonce here and the start of the MAC there. The value is 5 + 28 = 33
  // bytes, so it takes 44 characters with no padding.
  EXPECT_EQ(*s->EncryptAndEncodeDeterministic("hello"),
            "crWMYCa5dtVFkBvbKwh6zuknqGsnp2xiqGVJT36P3gxA");
  EXPECT_EQ(
      *s->DecodeAndDecrypt("crWMYCa5dtVFkBvbKwh6zuknqGsnp2xiqGVJT36P3gxA"),
      "hello");
}

TEST(ScramblerTest, SizesOfSealedValuesAndTexts) {
  auto s = Make();
  // The sizes fall around base64's 3-byte groups and AES's 16-byte block.
  for (size_t n : {0, 1, 2, 3, 15, 16, 17, 100, 1000}) {
    std::string plaintext(n, 'x');
    auto sealed = s->Encrypt(plaintext);
    ASSERT_TRUE(sealed.has_value());
    EXPECT_EQ(sealed->size(), n + 28);
    EXPECT_EQ(s->EncryptDeterministic(plaintext)->size(), n + 28);
    auto text = s->EncryptAndEncode(plaintext);
    // Padded base64 spends 4 characters on each started group of 3 bytes: for n = 1, 29 sealed
    // bytes make 10 groups and 40 characters.
    EXPECT_EQ(text->size(), 4 * ((n + 28 + 2) / 3));
    EXPECT_EQ(*s->DecodeAndDecrypt(*text), plaintext);
  }
  EXPECT_TRUE(s->EncryptAndEncode("")->ends_with("=="));
  EXPECT_EQ(s->KeyID().size(), 28u);
  EXPECT_TRUE(s->KeyID().ends_with("=") && !s->KeyID().ends_with("=="));
  for (std::string_view text : {std::string_view(), std::string_view("a"),
                                std::string_view("\0\xff", 2)}) {
    EXPECT_EQ(s->HashAndEncode(text)->size(), 44u);
  }
}

TEST(ScramblerTest, RandomAndDeterministicSealing) {
  auto s = Make();
  const std::string plaintext = "the same words";
  auto a = s->Encrypt(plaintext), b = s->Encrypt(plaintext);
  EXPECT_NE(*a, *b);
  auto c = s->EncryptDeterministic(plaintext);
  EXPECT_EQ(*c, *s->EncryptDeterministic(plaintext));
  EXPECT_NE(*c, *s->EncryptDeterministic("other words"));
  // Decrypt reads the nonce from the value, so it need not know which way the nonce was chosen.
  for (const auto& sealed : {*a, *b, *c}) {
    EXPECT_EQ(*s->Decrypt(sealed), plaintext);
  }

  // A second Scrambler from the same secret is interchangeable.
  auto twin = Make();
  EXPECT_EQ(twin->KeyID(), s->KeyID());
  EXPECT_EQ(*twin->EncryptDeterministic(plaintext), *c);
  EXPECT_EQ(*twin->HashAndEncode(plaintext), *s->HashAndEncode(plaintext));
  EXPECT_EQ(*twin->Decrypt(*a), plaintext);
  EXPECT_EQ(*s->Decrypt(*twin->Encrypt(plaintext)), plaintext);
}

TEST(ScramblerTest, DecryptRejectsShortForeignAndAlteredValues) {
  auto s = Make();
  auto other = Make("another secret");
  const std::string sealed = *s->Encrypt("attack at dawn");
  for (size_t n = 0; n < 12; ++n) {
    auto r = s->Decrypt(std::string(n, 'a'));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "ciphertext too short");
  }
  std::vector<std::string> bad;
  // These hold a whole nonce but fewer than 16 bytes after it, so they pass the length check and
  // must fail in authentication.
  for (size_t n = 12; n < 28; ++n) bad.push_back(sealed.substr(0, n));
  // The 14-byte text seals to 42 bytes; flipping a bit in each one covers the nonce (0 to 11), the
  // ciphertext (12 to 25) and the tag (26 to 41).
  for (size_t i = 0; i < sealed.size(); ++i) {
    bad.push_back(sealed);
    bad.back()[i] ^= 0x01;
  }
  bad.push_back(*other->Encrypt("attack at dawn"));
  bad.push_back(sealed + "x");
  for (const auto& value : bad) {
    auto r = s->Decrypt(value);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "decrypting: message authentication failed");
  }
}

TEST(ScramblerTest, DecodeAndDecryptPassesDecoderErrorsUnwrapped) {
  auto s = Make();
  std::string text = *s->EncryptAndEncode("");  // 40 chars, "==" at the end
  // "ab-_" fails at 2, its first character outside the standard alphabet. Cutting one "=" is
  // reported at 39, the end of the input, and cutting both at 36, where the last group of four
  // starts.
  const struct {
    std::string text;
    std::string error;
  } kCases[] = {
      {"ab-_" + text.substr(4), "illegal base64 data at input byte 2"},
      {text.substr(0, 39), "illegal base64 data at input byte 39"},
      {text.substr(0, 38), "illegal base64 data at input byte 36"},
  };
  for (const auto& c : kCases) {
    auto r = s->DecodeAndDecrypt(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message(), c.error);
  }
  // Line breaks are skipped.
  EXPECT_EQ(*s->DecodeAndDecrypt(text.substr(0, 20) + "\r\n" + text.substr(20)),
            "");
}

TEST(ScramblerTest, ConstructionFromSecrets) {
  // "-_8=" is the bytes 0xfb 0xff in the URL-safe alphabet; "+/8=" is the same two bytes in the
  // standard one, which is refused.
  const struct {
    std::string text;
    std::string error;  // empty: accepted
  } kCases[] = {
      {"", "empty secret"},
      {"AAAA", "empty secret"},  // three zero bytes
      {"AQ==", ""},              // a single non-zero byte
      {EncodeBase64(kSecret, Base64Alphabet::kUrlSafe), ""},
      {"-_8=", ""},
      {"+/8=", "decoding secret: illegal base64 data at input byte 0"},
      {"AQ", "decoding secret: illegal base64 data at input byte 0"},
  };
  for (const auto& c : kCases) {
    auto r = Scrambler::NewFromString(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.text << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_EQ(r.error().Is(ErrKind::kEmptySecret), c.error == "empty secret");
    }
  }
  EXPECT_EQ((*Scrambler::NewFromString(
                 EncodeBase64(kSecret, Base64Alphabet::kUrlSafe)))
                ->KeyID(),
            Make()->KeyID());
  EXPECT_TRUE(
      Scrambler::New(std::string(5, '\0')).error().Is(ErrKind::kEmptySecret));
}

TEST(ScramblerTest, SharedByManyThreads) {
  std::shared_ptr<const Scrambler> s = Make();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it. The rest is captured by
    // reference, which holds because the threads are joined before those locals go away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        std::string plaintext(static_cast<size_t>(i + t), static_cast<char>(t));
        auto sealed = s->Encrypt(plaintext);
        auto det = s->EncryptDeterministic(plaintext);
        if (!sealed || !det || s->Decrypt(*sealed) != plaintext ||
            s->Decrypt(*det) != plaintext) {
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(ScramblerTest, StreamOperationsUseTheDerivedKey) {
  auto s = Make();
  // 3000 bytes in chunks of 1024 make two full chunks and one of 952, so a short last chunk is
  // covered.
  std::string plaintext(3000, 'p');
  MemorySource source(plaintext);
  StringSink sealed;
  auto written =
      s->EncryptStreamWithChunkSize(source, sealed, plaintext.size(), 1024);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(written->Header.ChunkSize, 1024u);

  MemorySource in(sealed.data());
  StringSink out;
  auto read = s->DecryptStream(in, out);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(out.data(), plaintext);
  EXPECT_EQ(read->Fingerprint, NewFingerprint(plaintext));

  MemorySource again(plaintext);
  StringSink sink;
  EXPECT_EQ(s->EncryptStream(again, sink, plaintext.size())->Header.ChunkSize,
            65536u);
  // The chunk size is refused before the source is read, so it does not matter that `again` is
  // already used up. With 1024 accepted above, 1023 pins the lower bound.
  auto bad = s->EncryptStreamWithChunkSize(again, sink, 1, 1023);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Is(ErrKind::kChunkSizeOutOfRange));
}

}  // namespace
}  // namespace cryptoengine::crypto
