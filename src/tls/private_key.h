// A private key's PEM text that leaves nothing behind: its bytes are
// overwritten when the value goes or is moved from. Wipe does the same for
// the copies that gRPC's option records take.
#ifndef CRYPTO_ENGINE_TLS_PRIVATE_KEY_H_
#define CRYPTO_ENGINE_TLS_PRIVATE_KEY_H_

#include <string>

namespace cryptoengine::tls {

// Overwrites every byte `text` holds, its spare capacity included, with
// zeros the compiler cannot leave out.
void Wipe(std::string& text);

class PrivateKey {
 public:
  explicit PrivateKey(std::string pem) : pem_(std::move(pem)) {}
  PrivateKey(PrivateKey&& other) noexcept;
  PrivateKey& operator=(PrivateKey&& other) noexcept;
  PrivateKey(const PrivateKey&) = delete;
  PrivateKey& operator=(const PrivateKey&) = delete;
  ~PrivateKey() { Wipe(pem_); }

  const std::string& pem() const { return pem_; }

 private:
  std::string pem_;
};

}  // namespace cryptoengine::tls

#endif  // CRYPTO_ENGINE_TLS_PRIVATE_KEY_H_
