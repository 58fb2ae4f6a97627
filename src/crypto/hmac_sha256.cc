#include "crypto/hmac_sha256.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <vector>

#include "crypto/context_pool.h"
#include "crypto/openssl_error.h"

namespace cryptoengine::crypto {
namespace {

// An unkeyed HMAC-SHA-256 context made once. Looking the algorithm and its
// digest up by name costs more than a whole MAC of a short text, so every
// context is a copy of this one.
const EVP_MAC_CTX* Template() {
  static const EVP_MAC_CTX* const tmpl = [] {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    EVP_MAC_free(mac);  // the context keeps its own reference
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end(),
    };
    if (ctx != nullptr && EVP_MAC_CTX_set_params(ctx, params) != 1) {
      EVP_MAC_CTX_free(ctx);
      ctx = nullptr;
    }
    return ctx;
  }();
  return tmpl;
}

void FreeContext(EVP_MAC_CTX* ctx) { EVP_MAC_CTX_free(ctx); }

using Pool = ContextPool<EVP_MAC_CTX, FreeContext>;

struct GiveBack {
  Pool* pool;
  void operator()(EVP_MAC_CTX* ctx) const { pool->Give(ctx); }
};
using Lease = std::unique_ptr<EVP_MAC_CTX, GiveBack>;

}  // namespace

struct HmacSha256::State {
  std::vector<uint8_t> key;
  Pool pool;

  ~State() { OPENSSL_cleanse(key.data(), key.size()); }

  Result<EVP_MAC_CTX*> NewContext() {
    // The library reads a null key as "keep the previous key", so an empty
    // key is passed as a zero-length run at a valid address.
    static const uint8_t kNoKey = 0;
    const uint8_t* k = key.empty() ? &kNoKey : key.data();
    EVP_MAC_CTX* ctx =
        Template() == nullptr ? nullptr : EVP_MAC_CTX_dup(Template());
    if (ctx == nullptr || EVP_MAC_init(ctx, k, key.size(), nullptr) != 1) {
      EVP_MAC_CTX_free(ctx);
      return Fail(OpenSslError("cannot set up HMAC-SHA-256"));
    }
    return ctx;
  }

  Result<Lease> Borrow() {
    EVP_MAC_CTX* ctx = pool.Take();
    if (ctx == nullptr) {
      auto made = NewContext();
      if (!made) return Fail(made.error());
      ctx = *made;
    } else if (EVP_MAC_init(ctx, nullptr, 0, nullptr) != 1) {  // same key
      EVP_MAC_CTX_free(ctx);
      return Fail(OpenSslError("cannot restart HMAC-SHA-256"));
    }
    return Lease(ctx, GiveBack{&pool});
  }
};

Result<HmacSha256> HmacSha256::New(std::span<const uint8_t> key) {
  auto state = std::make_unique<State>();
  state->key.assign(key.begin(), key.end());
  auto ctx = state->NewContext();
  if (!ctx) return Fail(ctx.error());
  state->pool.Give(*ctx);
  return HmacSha256(std::move(state));
}

HmacSha256::HmacSha256(std::unique_ptr<State> state)
    : state_(std::move(state)) {}
HmacSha256::HmacSha256(HmacSha256&&) noexcept = default;
HmacSha256& HmacSha256::operator=(HmacSha256&&) noexcept = default;
HmacSha256::~HmacSha256() = default;

Result<HmacSha256::Mac> HmacSha256::Compute(
    std::span<const uint8_t> data) const {
  auto lease = state_->Borrow();
  if (!lease) return Fail(lease.error());
  Mac mac;
  size_t written = 0;
  if (EVP_MAC_update(lease->get(), data.data(), data.size()) != 1 ||
      EVP_MAC_final(lease->get(), mac.data(), &written, mac.size()) != 1 ||
      written != mac.size()) {
    return Fail(OpenSslError("HMAC-SHA-256 failed"));
  }
  return mac;
}

}  // namespace cryptoengine::crypto
