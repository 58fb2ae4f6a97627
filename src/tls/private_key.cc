#include "tls/private_key.h"

#include <openssl/crypto.h>

namespace cryptoengine::tls {

void Wipe(std::string& text) {
  OPENSSL_cleanse(text.data(), text.capacity());
}

PrivateKey::PrivateKey(PrivateKey&& other) noexcept
    : pem_(std::move(other.pem_)) {
  // A short string is copied rather than handed over: clear the source.
  Wipe(other.pem_);
}

PrivateKey& PrivateKey::operator=(PrivateKey&& other) noexcept {
  if (this != &other) {
    Wipe(pem_);
    pem_ = std::move(other.pem_);
    Wipe(other.pem_);
  }
  return *this;
}

}  // namespace cryptoengine::tls
