// Checking that a TCP address can be listened on, with the system's reason
// when it cannot. Servers whose libraries hide the bind error (gRPC, the HTTP
// servers) call this first so that start-up reports why it failed.
#ifndef CRYPTO_ENGINE_COMMON_LISTEN_CHECK_H_
#define CRYPTO_ENGINE_COMMON_LISTEN_CHECK_H_

#include <cstdint>
#include <string>

#include "common/error.h"

namespace cryptoengine {

// "host:port" as written in configuration; an empty host means every local
// address. Failure: "listen tcp <host:port>: bind: address already in use"
// (or the lookup's or system's other reason).
Status CheckCanListen(const std::string& host, uint64_t port);

}  // namespace cryptoengine

#endif  // CRYPTO_ENGINE_COMMON_LISTEN_CHECK_H_
