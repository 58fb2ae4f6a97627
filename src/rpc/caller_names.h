// The names a caller is known by, read from the certificate it presented and
// the server verified:
//   "uri:<URI SAN>" for each URI subject alternative name (a SPIFFE ID, say),
//   "dns:<DNS SAN>" for each DNS subject alternative name,
//   "cn:<CN>" when the subject has exactly one common name,
// in this order, each group in the certificate's order. A name holding a
// control character is left out, so that no name can pass for another.
#ifndef CRYPTO_ENGINE_RPC_CALLER_NAMES_H_
#define CRYPTO_ENGINE_RPC_CALLER_NAMES_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace cryptoengine::rpc {

// The names of the first certificate in `pem`; none when it holds no
// certificate.
std::vector<std::string> CallerNames(std::string_view pem);

// CallerNames that remembers the certificates it has read: OpenSSL 3 takes
// about 140 us to parse one, and a caller shows the same certificate on
// every call of a connection. Remembers at most kMaxCertificates and starts
// afresh when full. Thread-safe.
class CallerNameCache {
 public:
  static constexpr size_t kMaxCertificates = 1024;
  using Names = std::shared_ptr<const std::vector<std::string>>;

  Names Get(std::string_view pem);

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const {
      return std::hash<std::string_view>()(s);
    }
  };

  std::mutex mu_;
  // Certificate PEM -> its names.
  std::unordered_map<std::string, Names, Hash, std::equal_to<>>
      names_;  // guarded by mu_
};

}  // namespace cryptoengine::rpc

#endif  // CRYPTO_ENGINE_RPC_CALLER_NAMES_H_
