// Differential target: the pattern engine (PCRE2) against RE2 on the same
// translated expression. The input is split at its first NUL byte into an
// ECMA-262 pattern and a subject; without one, the input is the pattern and
// is matched against a few fixed subjects and itself. For every pattern both
// engines compile and every UTF-8 subject on which PCRE2 answers within its
// limits, the two must agree; Search must answer whenever RE2 compiles.
#include <re2/re2.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "common/utf8.h"
#include "json/schema_regex.h"

namespace {

bool IsUtf8(std::string_view s) {
  while (!s.empty()) {
    char32_t code_point;
    size_t n = cryptoengine::DecodeUTF8(s, code_point);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

void Compare(const cryptoengine::json::Pattern& p, const RE2& re,
             std::string_view subject) {
  if (!IsUtf8(subject)) return;
  bool want = RE2::PartialMatch(subject, re);
  std::optional<bool> bounded = p.SearchBounded(subject);
  auto found = p.Search(subject);
  if ((bounded && *bounded != want) || !found || *found != want) {
    std::fprintf(stderr,
                 "pattern \"%.*s\" subject \"%.*s\": RE2 %d, PCRE2 %d\n",
                 static_cast<int>(p.source().size()), p.source().data(),
                 static_cast<int>(subject.size()), subject.data(), want,
                 bounded ? static_cast<int>(*bounded) : -1);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using cryptoengine::json::Pattern;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t nul = input.find('\0');
  std::string_view pattern = input.substr(0, nul);
  auto compiled = Pattern::Compile(pattern);
  if (!compiled) return 0;
  auto translated = cryptoengine::json::TranslatePattern(pattern);
  if (!translated) std::abort();  // Compile translates first
  RE2::Options options;
  options.set_log_errors(false);
  options.set_never_capture(true);
  RE2 re(*translated, options);
  if (!re.ok()) return 0;
  if (nul != std::string_view::npos) {
    Compare(**compiled, re, input.substr(nul + 1));
    return 0;
  }
  for (std::string_view subject :
       {std::string_view(""), std::string_view("a"), std::string_view("abc"),
        std::string_view("Ab1 _\xC3\xA9\n\t\r\v\xE2\x80\xA8x"),
        std::string_view("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaab"), pattern}) {
    Compare(**compiled, re, subject);
  }
  return 0;
}
