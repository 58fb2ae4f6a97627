// Writing text as a JSON string literal, for log lines and other JSON output.
#ifndef CRYPTO_ENGINE_COMMON_JSON_STRING_H_
#define CRYPTO_ENGINE_COMMON_JSON_STRING_H_

#include <string>
#include <string_view>

namespace cryptoengine {

// Appends `text` to `out` as a quoted JSON string. Quotes, backslashes and
// control characters are escaped (\n, \r, \t short forms, others \u00XX);
// bytes that are not valid UTF-8 become \ufffd, so the output is always
// valid JSON whatever the input.
void AppendJSONString(std::string& out, std::string_view text);

}  // namespace cryptoengine

#endif  // CRYPTO_ENGINE_COMMON_JSON_STRING_H_
