/*
 * Tests an address by binding a real socket to it and closing that socket at once, so nothing
 * stays bound afterwards. Each address the lookup returns is tried in turn until one binds.
 */
#include "common/listen_check.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace cryptoengine {
namespace {

// Lowers the first letter so that the system's text reads on after "bind: ".
std::string SystemError(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(text[0]));
  return text;
}

}  // namespace

Status CheckCanListen(const std::string& host, uint64_t port) {
  const std::string address = fmt::format("{}:{}", host, port);
  // The port arrives as 64 bits, so larger values are refused before the lookup. Port 0 passes,
  // and bind then picks a free port.
  if (port > 65535) {
    return Fail(fmt::format("listen tcp {}: invalid port", address));
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(),
                           service.c_str(), &hints, &found);
      rc != 0) {
    return Fail(fmt::format("listen tcp {}: lookup {}: {}", address, host,
                            gai_strerror(rc)));
  }
  int err = EADDRNOTAVAIL;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      err = errno;
      continue;
    }
    int one = 1;
    // Lets the bind succeed while old connections on the port linger in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    err = bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 ? 0 : errno;
    close(fd);
    // One address that binds is enough; if none does, the last error is the one reported.
    if (err == 0) break;
  }
  freeaddrinfo(found);
  if (err != 0) {
    return Fail(fmt::format("listen tcp {}: bind: {}", address, SystemError(err)));
  }
  return {};
}

}  // namespace cryptoengine
