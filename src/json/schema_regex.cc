#include "json/schema_regex.h"

#include <fmt/format.h>

#include <utility>

namespace cryptoengine::json {
namespace {

// ECMA-262 WhiteSpace and LineTerminator code points, as class contents.
constexpr std::string_view kSpaceSet =
    "\\t\\n\\v\\f\\r \\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}"
    "\\x{202f}\\x{205f}\\x{3000}\\x{feff}";

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of exactly four hex digits at s[i], or -1.
int Hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    int h = Hex(s[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// RE2 knows Unicode general categories by their short names only.
std::string_view ShortCategory(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"Letter", "L"},
      {"Uppercase_Letter", "Lu"},
      {"Lowercase_Letter", "Ll"},
      {"Titlecase_Letter", "Lt"},
      {"Modifier_Letter", "Lm"},
      {"Other_Letter", "Lo"},
      {"Mark", "M"},
      {"Nonspacing_Mark", "Mn"},
      {"Spacing_Mark", "Mc"},
      {"Enclosing_Mark", "Me"},
      {"Number", "N"},
      {"Decimal_Number", "Nd"},
      {"digit", "Nd"},
      {"Letter_Number", "Nl"},
      {"Other_Number", "No"},
      {"Punctuation", "P"},
      {"punct", "P"},
      {"Connector_Punctuation", "Pc"},
      {"Dash_Punctuation", "Pd"},
      {"Open_Punctuation", "Ps"},
      {"Close_Punctuation", "Pe"},
      {"Initial_Punctuation", "Pi"},
      {"Final_Punctuation", "Pf"},
      {"Other_Punctuation", "Po"},
      {"Symbol", "S"},
      {"Math_Symbol", "Sm"},
      {"Currency_Symbol", "Sc"},
      {"Modifier_Symbol", "Sk"},
      {"Other_Symbol", "So"},
      {"Separator", "Z"},
      {"Space_Separator", "Zs"},
      {"Line_Separator", "Zl"},
      {"Paragraph_Separator", "Zp"},
      {"Other", "C"},
      {"Control", "Cc"},
      {"cntrl", "Cc"},
      {"Format", "Cf"},
      {"Surrogate", "Cs"},
      {"Private_Use", "Co"},
      {"Unassigned", "Cn"},
  };
  for (auto [long_name, short_name] : kNames) {
    if (name == long_name) return short_name;
  }
  for (std::string_view prefix :
       {"General_Category=", "gc=", "Script=", "sc="}) {
    if (name.starts_with(prefix))
      return ShortCategory(name.substr(prefix.size()));
  }
  return name;
}

}  // namespace

std::string TranslatePattern(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  bool in_class = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\\' && i + 1 < s.size()) {
      char e = s[++i];
      switch (e) {
        case 's':
          if (in_class) {
            out += kSpaceSet;
          } else {
            out.append("[").append(kSpaceSet).append("]");
          }
          break;
        case 'S':
          if (in_class) {
            out += "\\S";
          } else {
            out.append("[^").append(kSpaceSet).append("]");
          }
          break;
        case 'u': {
          if (i + 1 < s.size() && s[i + 1] == '{') {
            size_t close = s.find('}', i + 2);
            if (close != std::string_view::npos) {
              out.append("\\x{")
                  .append(s.substr(i + 2, close - i - 2))
                  .append("}");
              i = close;
              break;
            }
          }
          int cp = Hex4(s, i + 1);
          if (cp < 0) {
            out += "\\u";  // left for RE2 to refuse
            break;
          }
          i += 4;
          if (cp >= 0xD800 && cp <= 0xDBFF && i + 2 < s.size() &&
              s[i + 1] == '\\' && s[i + 2] == 'u') {
            int low = Hex4(s, i + 3);
            if (low >= 0xDC00 && low <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
              i += 6;
            }
          }
          out += fmt::format("\\x{{{:x}}}", cp);
          break;
        }
        case 'c':
          if (i + 1 < s.size() && ((s[i + 1] >= 'a' && s[i + 1] <= 'z') ||
                                   (s[i + 1] >= 'A' && s[i + 1] <= 'Z'))) {
            out += fmt::format("\\x{{{:x}}}", s[i + 1] % 32);
            ++i;
          } else {
            out += "\\\\c";
          }
          break;
        case '0':
          out += "\\x{0}";
          break;
        case 'p':
        case 'P': {
          size_t close = i + 1 < s.size() && s[i + 1] == '{'
                             ? s.find('}', i + 2)
                             : std::string_view::npos;
          if (close == std::string_view::npos) {
            out += '\\';
            out += e;
            break;
          }
          out.append("\\").append(1, e).append("{");
          out += ShortCategory(s.substr(i + 2, close - i - 2));
          out += '}';
          i = close;
          break;
        }
        case '/':
          out += '/';
          break;
        default:
          out += '\\';
          out += e;
      }
      continue;
    }
    if (in_class) {
      if (c == ']') in_class = false;
      out += c;
      continue;
    }
    if (c == '[') {
      if (s.substr(i).starts_with("[^]")) {
        out += "(?s:.)";
        i += 2;
        continue;
      }
      if (s.substr(i).starts_with("[]")) {
        out += "[^\\x{0}-\\x{10ffff}]";
        i += 1;
        continue;
      }
      in_class = true;
      out += c;
      // A leading "]" or "^]" is a literal in RE2 but closes the class here;
      // neither occurs once the two forms above are handled.
      continue;
    }
    if (c == '.') {
      out += "[^\\n\\r\\x{2028}\\x{2029}]";
      continue;
    }
    if (c == '(' && s.substr(i).starts_with("(?<") && i + 3 < s.size() &&
        s[i + 3] != '=' && s[i + 3] != '!') {
      out += "(?P<";
      i += 2;
      continue;
    }
    out += c;
  }
  return out;
}

Result<std::unique_ptr<const RE2>> CompilePattern(std::string_view ecma) {
  RE2::Options options;
  options.set_log_errors(false);
  // Only whether it matches is ever asked: groups need no bookkeeping.
  options.set_never_capture(true);
  auto re = std::make_unique<const RE2>(TranslatePattern(ecma), options);
  if (!re->ok()) {
    return Fail(fmt::format("invalid pattern \"{}\": {}", ecma, re->error()));
  }
  return re;
}

}  // namespace cryptoengine::json
