// Feeds arbitrary text to the base64 decoder in both alphabets. Accepted text
// must re-encode to text that decodes to the same bytes; rejected text must
// name an offset inside it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/base64.h"

using cryptoengine::Base64Alphabet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (auto alphabet : {Base64Alphabet::kStandard, Base64Alphabet::kUrlSafe}) {
    auto bytes = cryptoengine::DecodeBase64(text, alphabet);
    if (!bytes) {
      const std::string& m = bytes.error().message();
      constexpr std::string_view kPrefix = "illegal base64 data at input byte ";
      if (!m.starts_with(kPrefix)) std::abort();
      if (std::stoull(m.substr(kPrefix.size())) > size) std::abort();
      continue;
    }
    if (bytes->size() > size / 4 * 3) std::abort();
    auto again = cryptoengine::DecodeBase64(
        cryptoengine::EncodeBase64(*bytes, alphabet), alphabet);
    if (!again || *again != *bytes) std::abort();
  }
  return 0;
}
