// StorageKeys: the storage key ring. The current key seals everything; data
// sealed under an earlier secret still opens while that secret is listed as
// a previous key, so stored data can be rewrapped after a rotation.
//
// Opening tries the current key first, then each previous key in the order
// given (newest first); the first whose tag authenticates wins, and a "v2"
// stream keeps the key that opened its first chunk. When none opens, the
// failure is the one the current key gave. Without previous keys every
// opening is exactly one attempt with the current key.
//
// Immutable after New and safe for concurrent use without locking.
#ifndef CRYPTO_ENGINE_CRYPTO_STORAGE_KEYS_H_
#define CRYPTO_ENGINE_CRYPTO_STORAGE_KEYS_H_

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "crypto/decrypter.h"
#include "crypto/scrambler.h"
#include "crypto/stream_encryptor.h"

namespace cryptoengine::crypto {

class StorageKeys final : public Decrypter {
 public:
  // Told whenever a previous key opened something.
  using OpenedWithPrevious = std::function<void()>;
  // Called once per previous key with its identifier while New runs; what it
  // returns is called each time that key opens a value or a stream.
  using PreviousKeyObserver =
      std::function<OpenedWithPrevious(const std::string& key_id)>;

  // `current` and every element of `previous` are secrets as
  // Scrambler::NewFromString takes them. Fails with the current secret's
  // error as NewFromString gives it, "previous secret key <i> of <n>:
  // <cause>" for one that builds no Scrambler, and "previous secret key <i>
  // of <n> is the current secret key" (positions count from 1).
  // `observer` may be empty.
  static Result<std::unique_ptr<StorageKeys>> New(
      std::string_view current, std::span<const std::string> previous,
      const PreviousKeyObserver& observer = {});

  StorageKeys(const StorageKeys&) = delete;
  StorageKeys& operator=(const StorageKeys&) = delete;

  // The key that seals; its KeyID names the storage key.
  const Scrambler& current() const { return *current_; }

  // The identifiers of the previous keys, in order.
  std::vector<std::string> PreviousKeyIDs() const;

  Result<std::string> Decrypt(std::string_view sealed) const override;
  Result<std::string> DecodeAndDecrypt(std::string_view text) const override;
  // Opens with the first key, current then previous, that opens the first
  // chunk.
  Result<StreamOpener> OpenStream() const override;

 private:
  struct Previous {
    std::unique_ptr<Scrambler> scrambler;
    OpenedWithPrevious on_open;
  };

  StorageKeys(std::unique_ptr<Scrambler> current,
              std::vector<Previous> previous,
              std::vector<StreamEncryptor> streams);

  void reportPrevious(size_t index) const;

  const std::unique_ptr<Scrambler> current_;
  const std::vector<Previous> previous_;
  // One stream reader per key, current first: built once, used by every
  // stream.
  const std::vector<StreamEncryptor> streams_;
  std::vector<const StreamEncryptor*> stream_order_;
};

}  // namespace cryptoengine::crypto

#endif  // CRYPTO_ENGINE_CRYPTO_STORAGE_KEYS_H_
