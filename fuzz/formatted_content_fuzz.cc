// Feeds arbitrary documents to ExtractPlainTextFromFormattedContent. Checks
// that every call ends without a fault and that blanks around the document
// change nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/text_extract.h"

using cryptoengine::json::ExtractPlainTextFromFormattedContent;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::string_view data(reinterpret_cast<const char*>(bytes), size);
  std::string text = ExtractPlainTextFromFormattedContent(data);
  std::string padded = " \t\n" + std::string(data) + " \r\n";
  if (ExtractPlainTextFromFormattedContent(padded) != text) std::abort();
  return 0;
}
