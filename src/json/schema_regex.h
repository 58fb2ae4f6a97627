// Regular expressions of the pattern and patternProperties keywords.
//
// Schemas write ECMA-262 expressions; they run on RE2 (linear time, no
// look-around, no back-references). The common ECMA forms RE2 reads
// differently are rewritten first: "\s" and "." take ECMA's Unicode line and
// space sets, "\uXXXX" and "\u{X}" become code points, "\cX" a control
// character, "(?<name>" a named group. An expression RE2 cannot compile
// after that (look-around, back-references) is refused.
#ifndef CRYPTO_ENGINE_JSON_SCHEMA_REGEX_H_
#define CRYPTO_ENGINE_JSON_SCHEMA_REGEX_H_

#include <re2/re2.h>

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace cryptoengine::json {

// The RE2 spelling of an ECMA-262 expression.
std::string TranslatePattern(std::string_view ecma);

// A compiled expression that matches anywhere in a subject (unanchored).
// Failure: "invalid pattern <text>: <RE2's message>".
Result<std::unique_ptr<const RE2>> CompilePattern(std::string_view ecma);

}  // namespace cryptoengine::json

#endif  // CRYPTO_ENGINE_JSON_SCHEMA_REGEX_H_
