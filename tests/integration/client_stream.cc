/*
 * Writes and reads the chunked encrypted stream. Sealing emits a header and then length-prefixed
 * chunks, each bound to its position by its nonce and associated data. Opening buffers what it is
 * fed and takes off one header or chunk at a time, passing on plaintext only after its tag has
 * been verified. A failure is permanent, and since a cut-off stream looks merely unfinished while
 * feeding, the caller must ask at the end whether it was complete.
 */
#include "client_stream.h"

#include <openssl/rand.h>

#include <stdexcept>

namespace cryptoengine::testing {
namespace {

// Version 1, chunk size 4, file nonce 12 and total size 8 bytes.
constexpr size_t kHeaderSize = 25;
constexpr size_t kTagSize = 16;

// Most significant byte first: 258 in 4 bytes is appended as 0, 0, 1, 2.
void PutBE(uint64_t v, int bytes, std::string& out) {
  for (int k = bytes - 1; k >= 0; --k)
    out.push_back(static_cast<char>(v >> (8 * k)));
}

// The caller makes sure that s holds at + bytes bytes. The cast to uint8_t stops a byte of 0x80 or
// more from being sign-extended over the others.
uint64_t GetBE(const std::string& s, size_t at, int bytes) {
  uint64_t v = 0;
  for (int k = 0; k < bytes; ++k) v = v << 8 | static_cast<uint8_t>(s[at + k]);
  return v;
}

std::string ChunkNonce(const std::string& file_nonce, uint64_t index) {
  std::string nonce = file_nonce;
  // Index 0 leaves the nonce as it is; index 1 flips the lowest bit of byte 11. Distinct indexes
  // therefore give distinct nonces under one key.
  for (int k = 0; k < 8; ++k)
    nonce[4 + k] ^= static_cast<char>(index >> (56 - 8 * k));
  return nonce;
}

// Authenticating the index and the last flag makes a moved chunk, or a stream cut after an earlier
// chunk, fail its tag check.
std::string Aad(uint64_t index, bool last) {
  std::string aad;
  PutBE(index, 8, aad);
  aad.push_back(last ? 1 : 0);
  return aad;
}

const unsigned char* U(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// AES-256-GCM of `plaintext`: ciphertext || tag.
std::string GcmSeal(EVP_CIPHER_CTX* ctx, const std::string& key,
                    const std::string& nonce, const std::string& aad,
                    const std::string& plaintext) {
  std::string out(plaintext.size() + kTagSize, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  if (EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, U(key), U(nonce)) !=
          1 ||
      EVP_EncryptUpdate(ctx, nullptr, &len, U(aad),
                        static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(ctx, o, &len, U(plaintext),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx, o + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagSize,
                          o + plaintext.size()) != 1) {
    throw std::runtime_error("seal");
  }
  return out;
}

}  // namespace

std::string SealStream(const std::string& key, const std::string& plaintext,
                       uint32_t chunk_size, int64_t total_size) {
  // A total given by the caller goes into the header as it is, even if it disagrees with the
  // plaintext.
  if (total_size < 0) total_size = static_cast<int64_t>(plaintext.size());
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(
      EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string nonce(12, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), 12);
  std::string out;
  out.push_back(1);
  PutBE(chunk_size, 4, out);
  out += nonce;
  PutBE(static_cast<uint64_t>(total_size), 8, out);
  // Rounds up: 2500 bytes in chunks of 1024 make 3. Empty plaintext still gets one chunk, so there
  // is a tag carrying the last flag.
  const uint64_t chunks =
      plaintext.empty() ? 1 : (plaintext.size() + chunk_size - 1) / chunk_size;
  for (uint64_t i = 0; i < chunks; ++i) {
    const std::string piece = plaintext.substr(i * chunk_size, chunk_size);
    const std::string sealed = GcmSeal(ctx.get(), key, ChunkNonce(nonce, i),
                                       Aad(i, i + 1 == chunks), piece);
    PutBE(sealed.size(), 4, out);
    out += sealed;
  }
  return out;
}

StreamOpener::StreamOpener(const std::string& key,
                           std::function<void(const std::string&)> sink)
    : key_(key),
      sink_(std::move(sink)),
      ctx_(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free) {}

StreamOpener::~StreamOpener() = default;

bool StreamOpener::Feed(const std::string& piece) {
  if (failed_) return false;
  if (done_ && !piece.empty()) return !(failed_ = true);  // bytes after the end
  pending_ += piece;
  // Step returns true after consuming something, so one piece may complete several chunks.
  while (!failed_ && !done_ && Step()) {
  }
  // Catches extra bytes that came in the same piece as the last chunk.
  if (done_ && !pending_.empty()) failed_ = true;
  return !failed_;
}

// Consumes one header or chunk from pending_ when it is all there.
bool StreamOpener::Step() {
  if (!header_read_) {
    if (pending_.size() < kHeaderSize) return false;
    chunk_size_ = static_cast<uint32_t>(GetBE(pending_, 1, 4));
    nonce_ = pending_.substr(5, 12);
    total_size_ = static_cast<int64_t>(GetBE(pending_, 17, 8));
    if (pending_[0] != 1 || chunk_size_ < 1024 || chunk_size_ > 1048576 ||
        total_size_ < 0) {
      failed_ = true;
      return false;
    }
    // Index of the final chunk: 2049 bytes in chunks of 1024 give 3 - 1 = 2.
    last_index_ = total_size_ == 0
                      ? 0
                      : (total_size_ + chunk_size_ - 1) / chunk_size_ - 1;
    header_read_ = true;
    pending_.erase(0, kHeaderSize);
    return true;
  }
  if (pending_.size() < 4) return false;
  const uint64_t length = GetBE(pending_, 0, 4);
  // A length below the tag size would make n wrap; the upper limit bounds how much is buffered for
  // a chunk.
  if (length < kTagSize || length > chunk_size_ + kTagSize) {
    failed_ = true;
    return false;
  }
  if (pending_.size() < 4 + length) return false;
  const std::string nonce = ChunkNonce(nonce_, index_);
  const std::string aad = Aad(index_, index_ == last_index_);
  const size_t n = length - kTagSize;
  std::string plain(n, '\0');
  std::string tag = pending_.substr(4 + n, kTagSize);
  int len = 0;
  EVP_CIPHER_CTX* c = ctx_.get();
  const bool ok =
      EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, U(key_), U(nonce)) ==
          1 &&
      EVP_DecryptUpdate(c, nullptr, &len, U(aad),
                        static_cast<int>(aad.size())) == 1 &&
      EVP_DecryptUpdate(c, reinterpret_cast<unsigned char*>(plain.data()), &len,
                        U(pending_) + 4, static_cast<int>(n)) == 1 &&
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
      EVP_DecryptFinal_ex(
          c, reinterpret_cast<unsigned char*>(plain.data()) + len, &len) == 1;
  if (!ok) {
    failed_ = true;
    return false;
  }
  pending_.erase(0, 4 + length);
  opened_ += static_cast<int64_t>(n);
  // An empty stream finishes without calling the sink.
  if (n > 0) sink_(plain);
  if (index_ == last_index_) {
    done_ = true;
    // Chunks may be shorter than chunk_size_, so reaching the last index does not prove the
    // announced total.
    if (opened_ != total_size_) failed_ = true;
    return false;
  }
  ++index_;
  return true;
}

bool StreamOpener::Finish() { return !failed_ && done_ && pending_.empty(); }

std::string OpenStream(const std::string& key, const std::string& stream) {
  std::string plain;
  StreamOpener opener(key, [&](const std::string& p) { plain += p; });
  // The result can be ignored because failed_ stays set and Finish looks at it.
  opener.Feed(stream);
  return opener.Finish() ? plain : "<failed>";
}

}  // namespace cryptoengine::testing
