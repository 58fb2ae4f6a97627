/*
 * Turns one secret into an object that seals, opens and hashes values. The secret passes through
 * HKDF to a 32-byte key, which keys both the cipher and the MAC, while the key ID is hashed from
 * the secret itself. The two sealing paths share SealWith and differ in where the nonce comes
 * from: the random source, or a MAC of the plaintext. Opening reads the nonce back from the front
 * of the value, so it serves both. Text forms wrap the binary ones in base64, and stream
 * operations hand the key to a StreamEncryptor made for the call.
 */
#include "crypto/scrambler.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>

#include "common/base64.h"
#include "crypto/hkdf.h"
#include "crypto/random_nonce.h"

namespace cryptoengine::crypto {
namespace {

constexpr size_t kNonce = AesGcm::kNonceSize;
constexpr size_t kOverhead = AesGcm::kNonceSize + AesGcm::kTagSize;

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string_view Text(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// The sealed value of `plaintext` under the nonce that `make_nonce` writes
// into the output's first 12 bytes; the output is allocated once.
template <typename MakeNonce>
Result<std::string> SealWith(const AesGcm& aead, std::string_view plaintext,
                             MakeNonce make_nonce) {
  const size_t size = plaintext.size() + kOverhead;
  // Lives outside the callback, which can report a length and nothing else.
  Status status;
  std::string out;
  // The callback's size argument is not used: libstdc++ 12 passes the
  // capacity there.
  out.resize_and_overwrite(size, [&](char* p, size_t) -> size_t {
    auto* o = reinterpret_cast<uint8_t*>(p);
    std::span<uint8_t, kNonce> nonce(o, kNonce);
    status = make_nonce(nonce);
    // The nonce must be written first, since Seal reads it from the same buffer; when making it
    // fails, nothing is sealed. Ciphertext and tag follow from byte 12, so a 5-byte plaintext
    // fills 12 + 5 + 16 = 33 bytes.
    if (status) status = aead.Seal(nonce, {}, Bytes(plaintext), o + kNonce);
    return status ? size : 0;
  });
  if (!status) return Fail(status.error());
  return out;
}

}  // namespace

Error ErrEmptySecret() {
  return Error::Sentinel(ErrKind::kEmptySecret, "empty secret");
}

Result<Key> DeriveKey(std::string_view secret) {
  Key key;
  if (auto s = HkdfSha256(Bytes(secret), {}, {}, key); !s) {
    return Wrap("generating key via HKDF", s.error());
  }
  return key;
}

std::string ComputeKeyID(std::string_view secret) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // Fetched once: a lookup by name costs more than hashing a secret.
  static EVP_MD* const sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  if (EVP_Digest(secret.data(), secret.size(), digest, &size, sha1, nullptr) !=
      1) {
    // Hashing in memory fails only when the library is broken.
    std::abort();
  }
  return EncodeBase64(Text({digest, size}));
}

Result<std::string> HashAndEncode(std::span<const uint8_t> key,
                                  std::string_view text) {
  auto mac = HmacSha256::New(key);
  if (!mac) return Wrap("writing to HMAC", mac.error());
  auto digest = mac->Compute(Bytes(text));
  if (!digest) return Wrap("writing to HMAC", digest.error());
  return EncodeBase64(Text(*digest));
}

Result<std::unique_ptr<Scrambler>> Scrambler::NewFromString(
    std::string_view secret_text) {
  auto secret = DecodeBase64(secret_text, Base64Alphabet::kUrlSafe);
  if (!secret) return Wrap("decoding secret", secret.error());
  auto scrambler = New(*secret);
  // New keeps nothing of the decoded secret, so it is wiped here whether construction succeeded or
  // failed.
  OPENSSL_cleanse(secret->data(), secret->size());
  return scrambler;
}

Result<std::unique_ptr<Scrambler>> Scrambler::New(std::string_view secret) {
  // all_of is true for an empty range, so this one test refuses both an empty secret and one made
  // of zero bytes.
  if (std::all_of(secret.begin(), secret.end(),
                  [](char c) { return c == 0; })) {
    return Fail(ErrEmptySecret());
  }
  auto key = DeriveKey(secret);
  if (!key) return Fail(key.error());
  // Wipes the local key on each return below, failures included. It holds a reference, and on
  // success it runs after the Scrambler has taken its own copy.
  struct WipeOnExit {
    Key& key;
    ~WipeOnExit() { OPENSSL_cleanse(key.data(), key.size()); }
  } wipe{*key};
  auto aead = AesGcm::New(*key);
  if (!aead) return Wrap("creating AEAD", aead.error());
  auto mac = HmacSha256::New(*key);
  if (!mac) return Wrap("creating HMAC", mac.error());
  // The constructor is private, which std::make_unique cannot reach, hence the plain new.
  return std::unique_ptr<Scrambler>(new Scrambler(
      *key, ComputeKeyID(secret), std::move(*aead), std::move(*mac)));
}

Scrambler::Scrambler(const Key& key, std::string key_id, AesGcm aead,
                     HmacSha256 mac)
    : key_(key),
      key_id_(std::move(key_id)),
      aead_(std::move(aead)),
      mac_(std::move(mac)) {}

Scrambler::~Scrambler() {
  OPENSSL_cleanse(key_.data(), key_.size());
}

Result<std::string> Scrambler::Encrypt(std::string_view plaintext) const {
  return SealWith(aead_, plaintext,
                  [](std::span<uint8_t, kNonce> nonce) -> Status {
                    if (auto s = RandomNonce(nonce); !s) {
                      return Wrap("generating nonce", s.error());
                    }
                    return {};
                  });
}

Result<std::string> Scrambler::Decrypt(std::string_view sealed) const {
  if (sealed.size() < kNonce) return Fail("ciphertext too short");
  auto bytes = Bytes(sealed);
  auto body = bytes.subspan(kNonce);
  // A body of 16 bytes or fewer gives size 0 instead of wrapping round below zero. A 33-byte value
  // has a 21-byte body and yields 5 bytes; a 20-byte one has an 8-byte body, gets size 0 and is
  // left for Open to refuse.
  const size_t size =
      body.size() > AesGcm::kTagSize ? body.size() - AesGcm::kTagSize : 0;
  Status status;
  std::string out;
  out.resize_and_overwrite(size, [&](char* p, size_t) -> size_t {
    status = aead_.Open(bytes.first<kNonce>(), {}, body,
                        reinterpret_cast<uint8_t*>(p));
    // Length 0 on failure keeps plaintext that did not authenticate out of the string.
    return status ? size : 0;
  });
  if (!status) return Wrap("decrypting", status.error());
  return out;
}

Result<std::string> Scrambler::EncryptAndEncode(std::string_view text) const {
  auto sealed = Encrypt(text);
  if (!sealed) return sealed;
  return EncodeBase64(*sealed);
}

Result<std::string> Scrambler::DecodeAndDecrypt(std::string_view text) const {
  auto sealed = DecodeBase64(text);
  if (!sealed) return sealed;
  return Decrypt(*sealed);
}

Result<std::string> Scrambler::EncryptDeterministic(
    std::string_view plaintext) const {
  return SealWith(aead_, plaintext,
                  [&](std::span<uint8_t, kNonce> nonce) -> Status {
                    auto mac = mac_.Compute(Bytes(plaintext));
                    if (!mac) return Fail(mac.error());
                    // The nonce follows from the key and the plaintext, so different plaintexts
                    // get different nonces barring a collision in 96 bits. A repeat for equal
                    // plaintexts just produces the same sealed value again.
                    std::copy_n(mac->begin(), kNonce, nonce.begin());
                    return {};
                  });
}

Result<std::string> Scrambler::EncryptAndEncodeDeterministic(
    std::string_view text) const {
  auto sealed = EncryptDeterministic(text);
  if (!sealed) return sealed;
  return EncodeBase64(*sealed);
}

Result<std::string> Scrambler::HashAndEncode(std::string_view text) const {
  auto mac = mac_.Compute(Bytes(text));
  if (!mac) return Wrap("writing to HMAC", mac.error());
  return EncodeBase64(Text(*mac));
}

Result<StreamResult> Scrambler::EncryptStream(ByteSource& source,
                                              ByteSink& sink,
                                              int64_t total_size) const {
  return EncryptStreamWithChunkSize(source, sink, total_size,
                                    kDefaultChunkSize);
}

Result<StreamResult> Scrambler::EncryptStreamWithChunkSize(
    ByteSource& source, ByteSink& sink, int64_t total_size,
    int64_t chunk_size) const {
  auto encryptor = MakeStreamEncryptor(chunk_size);
  // A refused chunk size returns here, before the source or the sink is touched.
  if (!encryptor) return Fail(encryptor.error());
  return encryptor->EncryptStream(source, sink, total_size);
}

Result<StreamOpener> Scrambler::OpenStream() const {
  auto encryptor = MakeStreamEncryptor(kDefaultChunkSize);
  if (!encryptor) return Fail(encryptor.error());
  return StreamOpener(std::move(*encryptor));
}

Result<StreamEncryptor> Scrambler::MakeStreamEncryptor(
    int64_t chunk_size) const {
  // The stream operations above all come through here, so this is the single place where the key
  // is handed to the stream code.
  return NewStreamEncryptor(key_, chunk_size);
}

}  // namespace cryptoengine::crypto
