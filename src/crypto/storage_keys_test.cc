/*
 * Exercises the key ring against data sealed outside it. Secret and Key build the same secret from
 * a fill character, so a test can seal with a lone Scrambler and open with a Ring that lists that
 * secret. Ring counts the observer callbacks, which shows which previous key opened something.
 * Failures are checked by comparing the ring's error text with the one the current key alone
 * gives.
 */
#include "crypto/storage_keys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <vector>

#include "common/base64.h"

namespace cryptoengine::crypto {
namespace {

// Encodes 32 equal bytes, so one character names a secret and the same character gives the same
// key in both the ring and the sealing side.
std::string Secret(char fill) {
  return EncodeBase64(std::string(32, fill), Base64Alphabet::kUrlSafe);
}

std::unique_ptr<Scrambler> Key(char fill) {
  return std::move(*Scrambler::NewFromString(Secret(fill)));
}

// A ring with current secret 'c' and previous secrets 'b' then 'a', counting
// openings per previous key identifier.
struct Ring {
  std::map<std::string, int> opened;
  std::unique_ptr<StorageKeys> keys;

  explicit Ring(std::vector<std::string> previous = {Secret('b'),
                                                     Secret('a')}) {
    // The observer captures this, so a Ring must stay where it was constructed. It runs inside New
    // and enters a zero for each previous key, so keys that open nothing still appear in the map.
    auto built =
        StorageKeys::New(Secret('c'), previous, [this](const std::string& id) {
          opened[id] = 0;
          return [this, id] { ++opened[id]; };
        });
    EXPECT_TRUE(built.has_value()) << built.error().message();
    keys = std::move(*built);
  }
};

// Uses 1024-byte chunks, so a few thousand bytes are enough for a stream of several chunks.
std::string SealStream(const Scrambler& key, const std::string& plaintext) {
  MemorySource source(plaintext);
  StringSink sealed;
  EXPECT_TRUE(
      key.EncryptStreamWithChunkSize(source, sealed, plaintext.size(), 1024)
          .has_value());
  return sealed.data();
}

TEST(StorageKeysTest, OpensUnderCurrentThenPreviousKeysAndCountsPrevious) {
  struct Case {
    char fill;
    const char* counted;  // secret fill whose counter moves, or none
  };
  for (const Case& c : {Case{'c', ""}, Case{'b', "b"}, Case{'a', "a"}}) {
    SCOPED_TRACE(c.fill);
    // A new ring for each case starts the counters at zero again.
    Ring ring;
    auto key = Key(c.fill);
    const std::string plaintext(3000, 'p');  // three stream chunks

    auto opened = ring.keys->Decrypt(*key->Encrypt("value"));
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    EXPECT_EQ(*opened, "value");
    auto decoded = ring.keys->DecodeAndDecrypt(*key->EncryptAndEncode("text"));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, "text");

    const std::string stream = SealStream(*key, plaintext);
    MemorySource in(stream);
    StringSink out;
    auto read = ring.keys->DecryptStream(in, out);
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_EQ(out.data(), plaintext);

    std::map<std::string, int> want = {{Key('b')->KeyID(), 0},
                                       {Key('a')->KeyID(), 0}};
    // Three openings: one Decrypt, one DecodeAndDecrypt and one stream. The stream counts once
    // although it has three chunks. For the current key the text is empty and both counters stay
    // at zero.
    if (*c.counted) want[Key(*c.counted)->KeyID()] = 3;
    EXPECT_EQ(ring.opened, want);
  }
}

TEST(StorageKeysTest, UnknownKeyFailsAsTheCurrentKeyDoes) {
  Ring ring;
  auto current = Key('c');
  auto unknown = Key('u');
  const std::string sealed = *unknown->Encrypt("value");
  // One input is sealed under a key outside the ring, the other is no sealed value at all; both
  // must give the current key's message although three keys were tried.
  for (const std::string& input : {sealed, std::string("short")}) {
    auto got = ring.keys->Decrypt(input);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), current->Decrypt(input).error().message());
  }
  for (const std::string& text : {EncodeBase64(sealed), std::string("no!")}) {
    auto got = ring.keys->DecodeAndDecrypt(text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(),
              current->DecodeAndDecrypt(text).error().message());
  }
  const std::string stream = SealStream(*unknown, std::string(2000, 'p'));
  // Reading consumes a source, so the ring and the lone current key each get their own over the
  // same bytes.
  MemorySource in(stream), again(stream);
  StringSink out, expected_out;
  auto got = ring.keys->DecryptStream(in, out);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(),
            current->DecryptStream(again, expected_out).error().message());
  EXPECT_EQ(out.data(), "");
  for (const auto& [id, count] : ring.opened) EXPECT_EQ(count, 0) << id;
}

TEST(StorageKeysTest, StreamKeepsTheKeyOfItsFirstChunk) {
  // A two-chunk stream under 'b' whose last chunk is replaced by one sealed
  // correctly (same nonce, index and flag) under the current key 'c': every
  // record authenticates under some key, but not under the one that opened
  // the first, so the stream fails at chunk 1.
  Ring ring;
  const std::string plaintext(2000, 'p');
  std::string stream = SealStream(*Key('b'), plaintext);
  // Offset of the second ciphertext: 25 + 4 + 1024 + 16 bytes cover the header and first record,
  // and 4 more skip the second length field, giving 1073. That field can stay, since the
  // replacement has the same length.
  const size_t second = kStreamHeaderSize + 4 + 1024 + AesGcm::kTagSize + 4;
  std::array<uint8_t, AesGcm::kNonceSize> nonce;
  // FileNonce starts at byte 5, after the version byte and the 4-byte chunk size.
  std::copy_n(reinterpret_cast<const uint8_t*>(stream.data()) + 5, nonce.size(),
              nonce.begin());
  nonce[11] ^= 1;  // chunk index 1
  // The chunk index 1 in eight big-endian bytes, then 1 for the last chunk.
  const std::array<uint8_t, 9> aad = {0, 0, 0, 0, 0, 0, 0, 1, 1};
  auto gcm = AesGcm::New(Key('c')->key());
  ASSERT_TRUE(gcm.has_value());
  // The last chunk holds 2000 - 1024 = 976 bytes. All plaintext bytes are equal, so sealing the
  // first 976 gives the same content as the real tail.
  std::string resealed(976 + AesGcm::kTagSize, '\0');
  ASSERT_TRUE(
      gcm->Seal(nonce, aad,
                {reinterpret_cast<const uint8_t*>(plaintext.data()), 976},
                reinterpret_cast<uint8_t*>(resealed.data()))
          .has_value());
  ASSERT_EQ(stream.size(), second + resealed.size());
  stream.replace(second, resealed.size(), resealed);

  MemorySource in(stream);
  StringSink out;
  auto got = ring.keys->DecryptStream(in, out);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message().rfind("decrypting chunk 1: ", 0), 0u)
      << got.error().message();
  // Chunk 0 was authenticated and written before chunk 1 failed, so its plaintext stays in the
  // sink.
  EXPECT_EQ(out.data(), plaintext.substr(0, 1024));
}

TEST(StorageKeysTest, ConstructionChecksEveryPreviousSecret) {
  struct Case {
    std::vector<std::string> previous;
    std::string want;  // error text prefix; empty for success
  };
  const Case cases[] = {
      {{}, ""},
      {{Secret('b'), Secret('a')}, ""},
      {{Secret('b'), "not base64!"},
       "previous secret key 2 of 2: decoding secret: illegal base64 data"},
      {{""}, "previous secret key 1 of 1: empty secret"},
      {{Secret('\0')}, "previous secret key 1 of 1: empty secret"},
      {{Secret('b'), Secret('c')},
       "previous secret key 2 of 2 is the current secret key"},
  };
  for (const Case& c : cases) {
    // No observer is passed, so this also covers a ring whose previous keys have no callback.
    auto built = StorageKeys::New(Secret('c'), c.previous);
    if (c.want.empty()) {
      ASSERT_TRUE(built.has_value()) << built.error().message();
      EXPECT_EQ((*built)->current().KeyID(), Key('c')->KeyID());
      EXPECT_EQ((*built)->PreviousKeyIDs().size(), c.previous.size());
      continue;
    }
    ASSERT_FALSE(built.has_value()) << c.want;
    // Searching backwards from position 0 can match only at the start, so this checks a prefix and
    // leaves the rest of the message open.
    EXPECT_EQ(built.error().message().rfind(c.want, 0), 0u)
        << built.error().message();
  }
  // A bad current secret fails with its own cause, without the position text that previous keys
  // get.
  auto bad_current = StorageKeys::New("not base64!", {});
  ASSERT_FALSE(bad_current.has_value());
  EXPECT_EQ(bad_current.error().message().rfind("decoding secret: ", 0), 0u);
}

}  // namespace
}  // namespace cryptoengine::crypto
