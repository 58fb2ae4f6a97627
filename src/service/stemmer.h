// What the crypto service needs of the stemming service.
#ifndef CRYPTO_ENGINE_SERVICE_STEMMER_H_
#define CRYPTO_ENGINE_SERVICE_STEMMER_H_

#include <string>
#include <string_view>
#include <vector>

namespace cryptoengine::service {

class Stemmer {
 public:
  virtual ~Stemmer() = default;
  // The stems of `text` in text order; never fails, may be empty.
  virtual std::vector<std::string> Tokens(std::string_view text) const = 0;
};

}  // namespace cryptoengine::service

#endif  // CRYPTO_ENGINE_SERVICE_STEMMER_H_
