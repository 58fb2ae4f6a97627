/*
 * Encrypts and decrypts through EVP contexts that already hold the key. New checks and stores the
 * key, then pools one keyed context, so a setup failure shows up there and not in the first call.
 * Seal and Open each borrow a context, set the nonce and direction, feed the associated data and
 * then the text through Update, and finish with the tag. The lease hands the context back on
 * success and failure alike.
 */
#include "crypto/aes_gcm.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>

#include "crypto/context_pool.h"
#include "crypto/openssl_error.h"

namespace cryptoengine::crypto {
namespace {

// Fetched once; the library keeps it for the life of the process.
const EVP_CIPHER* Aes256Gcm() {
  // A failed fetch is remembered too, as nullptr, which New tests for.
  static const EVP_CIPHER* cipher =
      EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

// EVP_CIPHER_CTX_free also erases the key material inside the context.
void FreeContext(EVP_CIPHER_CTX* ctx) { EVP_CIPHER_CTX_free(ctx); }

using Pool = ContextPool<EVP_CIPHER_CTX, FreeContext>;

// A deleter that returns the context to its pool and does not free it. It holds a plain pointer,
// so a lease must not outlive the State that owns the pool.
struct GiveBack {
  Pool* pool;
  void operator()(EVP_CIPHER_CTX* ctx) const { pool->Give(ctx); }
};
using Lease = std::unique_ptr<EVP_CIPHER_CTX, GiveBack>;

// The library takes int lengths; longer inputs go through in pieces.
constexpr size_t kMaxPiece = size_t{1} << 30;

// Feeds `in` to the cipher, writing to `out` (nullptr for associated data).
bool Update(EVP_CIPHER_CTX* ctx, uint8_t* out, std::span<const uint8_t> in) {
  // An empty span makes no library call. An input of 2.5 GiB goes through as pieces of 1, 1 and
  // 0.5 GiB.
  while (!in.empty()) {
    const size_t n = std::min(in.size(), kMaxPiece);
    int written = 0;
    if (EVP_CipherUpdate(ctx, out, &written, in.data(), static_cast<int>(n)) !=
        1) {
      return false;
    }
    // GCM writes as many bytes as it reads, so both positions advance together.
    if (out != nullptr) out += written;
    in = in.subspan(n);
  }
  return true;
}

// Gives every caller the same message and leaves no library error queued on this thread.
Error AuthenticationFailed() {
  ERR_clear_error();
  return Error("message authentication failed");
}

}  // namespace

// Lives behind a unique_ptr, so moving an AesGcm leaves the key and the pool at the same address.
struct AesGcm::State {
  std::array<uint8_t, kKeySize> key;
  Pool pool;

  ~State() { OPENSSL_cleanse(key.data(), key.size()); }

  Result<EVP_CIPHER_CTX*> NewContext() {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // Sets the key without a nonce. The direction given here is not final: Open switches the same
    // context to decryption.
    if (ctx == nullptr || EVP_CipherInit_ex(ctx, Aes256Gcm(), nullptr,
                                            key.data(), nullptr, 1) != 1) {
      EVP_CIPHER_CTX_free(ctx);
      return Fail(OpenSslError("cannot set up AES-256-GCM context"));
    }
    return ctx;
  }

  // A pooled context still carries the state of its last message; the caller must set a nonce
  // before feeding data.
  Result<Lease> Borrow() {
    EVP_CIPHER_CTX* ctx = pool.Take();
    if (ctx == nullptr) {
      auto made = NewContext();
      if (!made) return Fail(made.error());
      ctx = *made;
    }
    return Lease(ctx, GiveBack{&pool});
  }
};

Result<AesGcm> AesGcm::New(std::span<const uint8_t> key) {
  if (key.size() != kKeySize) {
    return Fail(
        Error(fmt::format("creating cipher: invalid key size {}", key.size())));
  }
  if (Aes256Gcm() == nullptr) {
    return Wrap("creating cipher", OpenSslError("AES-256-GCM is unavailable"));
  }
  auto state = std::make_unique<State>();
  std::copy(key.begin(), key.end(), state->key.begin());
  auto ctx = state->NewContext();
  if (!ctx) return Wrap("creating GCM", ctx.error());
  state->pool.Give(*ctx);
  return AesGcm(std::move(state));
}

AesGcm::AesGcm(std::unique_ptr<State> state) : state_(std::move(state)) {}
AesGcm::AesGcm(AesGcm&&) noexcept = default;
AesGcm& AesGcm::operator=(AesGcm&&) noexcept = default;
AesGcm::~AesGcm() = default;

Status AesGcm::Seal(std::span<const uint8_t, kNonceSize> nonce,
                    std::span<const uint8_t> aad,
                    std::span<const uint8_t> plaintext, uint8_t* out) const {
  auto lease = state_->Borrow();
  if (!lease) return Fail(lease.error());
  EVP_CIPHER_CTX* ctx = lease->get();
  int written = 0;
  uint8_t* tag = out + plaintext.size();
  // Null cipher and key arguments keep the pooled key. All associated data must precede the
  // plaintext, and the tag exists only after the final step, which writes no bytes itself in GCM.
  if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data(), 1) != 1 ||
      !Update(ctx, nullptr, aad) || !Update(ctx, out, plaintext) ||
      EVP_CipherFinal_ex(ctx, tag, &written) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, tag) != 1) {
    return Fail(OpenSslError("AES-256-GCM sealing failed"));
  }
  return {};
}

Status AesGcm::Open(std::span<const uint8_t, kNonceSize> nonce,
                    std::span<const uint8_t> aad,
                    std::span<const uint8_t> sealed, uint8_t* out) const {
  // Without this test the subtraction below would wrap around for input shorter than a tag.
  if (sealed.size() < kTagSize) return Fail(AuthenticationFailed());
  auto ciphertext = sealed.first(sealed.size() - kTagSize);
  auto tag = sealed.last(kTagSize);
  auto lease = state_->Borrow();
  if (!lease) return Fail(lease.error());
  EVP_CIPHER_CTX* ctx = lease->get();
  int written = 0;
  if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data(), 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagSize,
                          const_cast<uint8_t*>(tag.data())) != 1 ||
      !Update(ctx, nullptr, aad) || !Update(ctx, out, ciphertext) ||
      EVP_CipherFinal_ex(ctx, out + ciphertext.size(), &written) != 1) {
    // Plaintext reaches `out` before the tag is checked, so it is erased on failure. When opening
    // in place, this erases the ciphertext as well.
    OPENSSL_cleanse(out, ciphertext.size());
    return Fail(AuthenticationFailed());
  }
  return {};
}

}  // namespace cryptoengine::crypto
