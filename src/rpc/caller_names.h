// The names a caller is known by, read from the certificate it presented and
// the server verified:
//   "uri:<URI SAN>" for each URI subject alternative name (a SPIFFE ID, say),
//   "dns:<DNS SAN>" for each DNS subject alternative name,
//   "cn:<CN>" when the subject has exactly one common name,
// in this order, each group in the certificate's order. A name holding a
// control character is left out, so that no name can pass for another.
#ifndef CRYPTO_ENGINE_RPC_CALLER_NAMES_H_
#define CRYPTO_ENGINE_RPC_CALLER_NAMES_H_

#include <string>
#include <string_view>
#include <vector>

namespace cryptoengine::rpc {

// The names of the first certificate in `pem`; none when it holds no
// certificate.
std::vector<std::string> CallerNames(std::string_view pem);

}  // namespace cryptoengine::rpc

#endif  // CRYPTO_ENGINE_RPC_CALLER_NAMES_H_
