/*
 * Reads the newest queued code before clearing the queue, since clearing first would leave only
 * the fallback to report.
 */
#include "crypto/openssl_error.h"

#include <openssl/err.h>

#include <string>

namespace cryptoengine::crypto {

Error OpenSslError(std::string_view fallback) {
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return Error(std::string(fallback));
  char text[256];
  ERR_error_string_n(code, text, sizeof(text));
  return Error(text);
}

}  // namespace cryptoengine::crypto
