// Recognising values that look like sealed values in their text form.
#ifndef CRYPTO_ENGINE_CRYPTO_LOOKS_ENCRYPTED_H_
#define CRYPTO_ENGINE_CRYPTO_LOOKS_ENCRYPTED_H_

#include <string_view>

namespace cryptoengine::crypto {

// True when `text` is at least 40 bytes, does not start with tab, line
// feed, space, '"', '[' or '{', decodes as standard padded base64, and
// decodes to at least 29 bytes (a sealed value of at least one byte).
bool looksLikeBase64Encrypted(std::string_view text);

}  // namespace cryptoengine::crypto

#endif  // CRYPTO_ENGINE_CRYPTO_LOOKS_ENCRYPTED_H_
