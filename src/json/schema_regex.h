// Regular expressions of the pattern and patternProperties keywords.
//
// Schemas write ECMA-262 expressions. TranslatePattern rewrites one into the
// syntax that PCRE2 and RE2 both read, and read alike: "\s" and "." take
// ECMA's Unicode line and space sets, "\uXXXX" and "\u{X}" become code
// points, "\cX" a control character, "(?<name>" a named group. What either
// engine would refuse or read differently is refused: look-around,
// back-references, escapes RE2 does not know, possessive quantifiers, and
// counted repetitions nesting past RE2's limit of 1000.
//
// A Pattern matches with PCRE2, which compiles in about a microsecond and
// keeps "{m,n}" a counter, on values of at most kBoundedSubjectBytes and
// under match, depth and heap limits that bound its backtracking. A longer
// value, or one that reaches a limit, is matched by RE2 (linear time in the
// value), compiled the first time one needs it.
#ifndef CRYPTO_ENGINE_JSON_SCHEMA_REGEX_H_
#define CRYPTO_ENGINE_JSON_SCHEMA_REGEX_H_

#include <re2/re2.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

struct pcre2_real_code_8;

namespace cryptoengine::json {

// Longest value PCRE2 is asked to match; RE2 matches longer ones.
inline constexpr size_t kBoundedSubjectBytes = 256;

// The shared spelling of an ECMA-262 expression.
// Failure: the reason it is refused.
Result<std::string> TranslatePattern(std::string_view ecma);

// A compiled expression that matches anywhere in a subject (unanchored).
// Thread-safe.
class Pattern {
 public:
  // Failure: "invalid pattern <text>: <reason>".
  static Result<std::unique_ptr<const Pattern>> Compile(std::string_view ecma);
  ~Pattern();

  // Whether the expression matches in `subject`. Failure: RE2 cannot run
  // the expression ("pattern <text> cannot be matched against a value of N
  // bytes: <RE2's message>"), needed only for a long value.
  Result<bool> Search(std::string_view subject) const;

  // PCRE2's answer alone; nullopt when it declines: a long value, a limit
  // reached, or a subject that is not UTF-8.
  std::optional<bool> SearchBounded(std::string_view subject) const;

  // The expression as written in the schema.
  std::string_view source() const { return source_; }

 private:
  Pattern(std::string source, std::string translated, pcre2_real_code_8* code);

  std::string source_;
  std::string translated_;
  pcre2_real_code_8* code_;
  mutable std::once_flag re2_once_;
  mutable std::unique_ptr<const RE2> re2_;
};

}  // namespace cryptoengine::json

#endif  // CRYPTO_ENGINE_JSON_SCHEMA_REGEX_H_
