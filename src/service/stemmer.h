// What the crypto service needs of the stemming service.
#ifndef CRYPTO_ENGINE_SERVICE_STEMMER_H_
#define CRYPTO_ENGINE_SERVICE_STEMMER_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/call_context.h"
#include "common/error.h"

namespace cryptoengine::service {

class Stemmer {
 public:
  virtual ~Stemmer() = default;
  using TokenSink = std::function<Status(std::string_view)>;

  // Calls `each` with the stems of `text` in text order (perhaps none); the
  // view lasts until `each` returns. Stops at the first failure of `each`
  // and returns it; fails with the context's error once `ctx` is done.
  virtual Status ForEachToken(const CallContext& ctx, std::string_view text,
                              const TokenSink& each) const = 0;

  // `token` in the form sealed deterministically for search; nullopt when
  // the token is left out (empty or too long).
  virtual Result<std::optional<std::string>> NormalizeToken(
      std::string_view token) const = 0;
};

}  // namespace cryptoengine::service

#endif  // CRYPTO_ENGINE_SERVICE_STEMMER_H_
