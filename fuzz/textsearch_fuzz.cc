// Feeds arbitrary bytes to the stemming chain and to token normalisation.
// Tokens must be non-empty, well-formed UTF-8; normalisation of the input and
// of every token must give a non-empty result or a rejection.
#include <unicode/utf8.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "textsearch/letters.h"
#include "textsearch/stemming_service.h"

namespace textsearch = cryptoengine::textsearch;

namespace {

bool WellFormed(std::string_view s) {
  for (int32_t i = 0; i < static_cast<int32_t>(s.size());) {
    UChar32 c;
    U8_NEXT(s.data(), i, static_cast<int32_t>(s.size()), c);
    if (c < 0) return false;
  }
  return true;
}

void Normalize(const textsearch::StemmingService& service,
               std::string_view token) {
  const cryptoengine::Result<std::optional<std::string>> normal =
      service.NormalizeToken(token);
  if (!normal || (*normal && (*normal)->empty())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::unique_ptr<textsearch::StemmingService> service =
      std::move(*textsearch::StemmingService::New());
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (textsearch::ReplaceLetters(std::string(text)).size() != size) {
    std::abort();
  }
  Normalize(*service, text);
  for (const std::string& token : service->Tokens(text)) {
    if (token.empty() || !WellFormed(token)) std::abort();
    Normalize(*service, token);
  }
  return 0;
}
