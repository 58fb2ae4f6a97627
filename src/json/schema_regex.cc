#include "json/schema_regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <fmt/format.h>
#include <pcre2.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace cryptoengine::json {
namespace {

// ECMA-262 WhiteSpace and LineTerminator code points, as class contents
// ("\\v" is vertical space in PCRE2, hence "\\x{b}").
constexpr std::string_view kSpaceSet =
    "\\t\\n\\x{b}\\f\\r \\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}"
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

// RE2's "\S" within a class (anything but "\t\n\f\r "), spelt out: PCRE2's
// also leaves out "\v".
constexpr std::string_view kNonSpaceSet =
    "\\x{0}-\\x{8}\\x{b}\\x{e}-\\x{1f}\\x{21}-\\x{10ffff}";

// Largest product of nested counted repetitions RE2 compiles.
constexpr uint64_t kMaxRepeat = 1000;

// PCRE2 compile options: ECMA's "$" (end of subject only); "\d", "\w" and
// "\b" stay ASCII as in ECMA; no "\C", which splits a code point.
constexpr uint32_t kCompileOptions = PCRE2_UTF | PCRE2_DOLLAR_ENDONLY |
                                     PCRE2_NO_AUTO_CAPTURE | PCRE2_NEVER_UCP |
                                     PCRE2_NEVER_BACKSLASH_C;

// Backtracking allowed on a value of n bytes: kMatchLimitBase +
// kMatchLimitPerByte * n steps (and as deep), in at most kHeapLimitKiB.
constexpr uint32_t kMatchLimitBase = 1000;
constexpr uint32_t kMatchLimitPerByte = 8;
constexpr uint32_t kHeapLimitKiB = 1024;

bool IsOctal(char c) { return c >= '0' && c <= '7'; }
bool IsAsciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Whether both engines know the property (after ShortCategory): a general
// category, or a name RE2 knows (a script, "Any"; PCRE2 knows a few more,
// which would make the engines disagree). "^" negates.
bool KnownProperty(std::string_view name) {
  static constexpr std::string_view kCategories[] = {
      "L",  "Lu", "Ll", "Lt", "Lm", "Lo", "M",  "Mn", "Mc", "Me", "N",  "Nd",
      "Nl", "No", "P",  "Pc", "Pd", "Ps", "Pe", "Pi", "Pf", "Po", "S",  "Sm",
      "Sc", "Sk", "So", "Z",  "Zs", "Zl", "Zp", "C",  "Cc", "Cf", "Co", "Cs"};
  if (name.starts_with('^')) name.remove_prefix(1);
  if (std::find(std::begin(kCategories), std::end(kCategories), name) !=
      std::end(kCategories)) {
    return true;
  }
  if (name.empty() || name.find_first_of("{}\\") != std::string_view::npos) {
    return false;
  }
  // A script class compiles in microseconds.
  RE2::Options options;
  options.set_log_errors(false);
  return RE2(fmt::format("\\p{{{}}}", name), options).ok();
}

// Appends the translation of the escape at s[i] (a backslash with at least
// one character after it) and leaves i on its last character.
Status Escape(std::string_view s, size_t& i, bool in_class, std::string& out) {
  char e = s[++i];
  switch (e) {
    case 's':
      if (in_class) {
        out += kSpaceSet;
      } else {
        out.append("[").append(kSpaceSet).append("]");
      }
      return {};
    case 'S':
      if (in_class) {
        out += kNonSpaceSet;
      } else {
        out.append("[^").append(kSpaceSet).append("]");
      }
      return {};
    case 'v':
      out += "\\x{b}";
      return {};
    case 'u': {
      if (i + 1 < s.size() && s[i + 1] == '{') {
        size_t close = s.find('}', i + 2);
        if (close != std::string_view::npos) {
          out.append("\\x{").append(s.substr(i + 2, close - i - 2)).append("}");
          i = close;
          return {};
        }
      }
      int cp = Hex4(s, i + 1);
      if (cp < 0) return Fail("invalid escape \\u");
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
      return {};
    }
    case 'c':
      if (i + 1 < s.size() && IsAsciiLetter(s[i + 1])) {
        out += fmt::format("\\x{{{:x}}}", s[i + 1] % 32);
        ++i;
      } else {
        out += "\\\\c";
      }
      return {};
    case '0':
      out += "\\x{0}";
      return {};
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7': {
      // Octal as RE2 reads it: two or three digits; one is a back-reference.
      if (i + 1 >= s.size() || !IsOctal(s[i + 1])) {
        return Fail("back-references are not supported");
      }
      int cp = (e - '0') * 8 + (s[++i] - '0');
      if (i + 1 < s.size() && IsOctal(s[i + 1])) cp = cp * 8 + (s[++i] - '0');
      out += fmt::format("\\x{{{:x}}}", cp);
      return {};
    }
    case '8':
    case '9':
      return Fail("back-references are not supported");
    case 'p':
    case 'P': {
      if (i + 1 < s.size() && IsAsciiLetter(s[i + 1])) {
        out.append("\\").append(1, e).append(1, s[++i]);
        return {};
      }
      size_t close = i + 1 < s.size() && s[i + 1] == '{'
                         ? s.find('}', i + 2)
                         : std::string_view::npos;
      if (close == std::string_view::npos) {
        return Fail(fmt::format("invalid escape \\{}", e));
      }
      std::string_view name = ShortCategory(s.substr(i + 2, close - i - 2));
      if (!KnownProperty(name)) {
        return Fail(fmt::format("unknown property \"{}\"",
                                s.substr(i + 2, close - i - 2)));
      }
      out.append("\\").append(1, e).append("{").append(name).append("}");
      i = close;
      return {};
    }
    case 'x':
      if (i + 1 < s.size() && s[i + 1] == '{') {
        size_t close = s.find('}', i + 2);
        if (close == std::string_view::npos) return Fail("invalid escape \\x");
        out.append("\\").append(s.substr(i, close - i + 1));
        i = close;
        return {};
      }
      if (i + 2 >= s.size() || Hex(s[i + 1]) < 0 || Hex(s[i + 2]) < 0) {
        return Fail("invalid escape \\x");
      }
      out.append("\\").append(s.substr(i, 3));
      i += 2;
      return {};
    case '/':
      out += '/';
      return {};
    case 'Q': {
      if (in_class) return Fail("invalid escape \\Q");
      // Quoted text is literal to both engines: copied as it is.
      size_t end = s.find("\\E", i + 1);
      end = end == std::string_view::npos ? s.size() : end + 2;
      out.append("\\").append(s.substr(i, end - i));
      i = end - 1;
      return {};
    }
    case 'b':
    case 'B':
    case 'A':
    case 'z':
      if (in_class) return Fail(fmt::format("invalid escape \\{}", e));
      [[fallthrough]];
    case 'd':
    case 'D':
    case 'w':
    case 'W':
    case 'a':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      out.append("\\").append(1, e);
      return {};
    default:
      // Punctuation stands for itself; a letter, digit or non-ASCII
      // character means something else (or nothing) to one of the engines.
      if (static_cast<unsigned char>(e) >= 0x80 || IsAsciiLetter(e) ||
          (e >= '0' && e <= '9')) {
        return Fail(fmt::format("invalid escape \\{}", s.substr(i, 1)));
      }
      out.append("\\").append(1, e);
      return {};
  }
}

// Reads a counted repetition "{m}", "{m,}" or "{m,n}" at s[i]: its largest
// count (m when unbounded) and its length, or nullopt when the brace is a
// literal (as RE2 reads it). Failure: a count above kMaxRepeat.
Result<std::optional<std::pair<uint64_t, size_t>>> ReadCount(std::string_view s,
                                                             size_t i) {
  size_t j = i + 1;
  auto number = [&]() -> std::optional<uint64_t> {
    size_t from = j;
    // RE2 reads a count with a leading zero as literal text.
    if (j + 1 < s.size() && s[j] == '0' && s[j + 1] >= '0' && s[j + 1] <= '9') {
      return std::nullopt;
    }
    uint64_t n = 0;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') {
      n = std::min<uint64_t>(n * 10 + (s[j] - '0'), kMaxRepeat + 1);
      ++j;
    }
    if (j == from) return std::nullopt;
    return n;
  };
  std::optional<std::pair<uint64_t, size_t>> none;
  auto min = number();
  if (!min) return none;
  uint64_t count = *min;
  if (j < s.size() && s[j] == ',') {
    ++j;
    if (auto max = number()) count = *max;
  }
  if (j >= s.size() || s[j] != '}') return none;
  if (*min > kMaxRepeat || count > kMaxRepeat) {
    return Fail(fmt::format("repetition count above {}", kMaxRepeat));
  }
  return std::pair{count, j - i + 1};
}

// The flags group "(?i)", "(?i-s:" ... at s[i], or 0 when it is not one:
// its length up to and including the ")" or ":".
size_t FlagsGroupLength(std::string_view s, size_t i) {
  size_t j = i + 2;
  bool negated = false;
  for (; j < s.size(); ++j) {
    char c = s[j];
    if (c == ')' || c == ':') return j - i + 1;
    if (c == '-' && !negated) {
      negated = true;
    } else if (c != 'i' && c != 'm' && c != 's' && c != 'U') {
      return 0;
    }
  }
  return 0;
}

// Owned by each thread that matches: PCRE2's scratch space and limits.
struct MatchScratch {
  MatchScratch()
      : data(pcre2_match_data_create(1, nullptr)),
        context(pcre2_match_context_create(nullptr)) {
    pcre2_set_heap_limit(context, kHeapLimitKiB);
  }
  ~MatchScratch() {
    pcre2_match_data_free(data);
    pcre2_match_context_free(context);
  }
  pcre2_match_data* data;
  pcre2_match_context* context;
};

}  // namespace

Result<std::string> TranslatePattern(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  bool in_class = false;
  // For each open group (the whole expression first), the largest product
  // of nested counted repetitions within it.
  std::vector<uint64_t> groups{1};
  // That product for the atom a quantifier would repeat; 0 for none.
  uint64_t atom = 0;
  // RE2 applies case folding to a Unicode property, PCRE2 does not.
  bool caseless = false, property = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\\' && i + 1 < s.size()) {
      property = property || s[i + 1] == 'p' || s[i + 1] == 'P';
      if (Status st = Escape(s, i, in_class, out); !st) {
        return std::unexpected(st.error());
      }
      atom = 1;
      continue;
    }
    if (in_class) {
      if (c == ']') {
        in_class = false;
        atom = 1;
      }
      out += c;
      continue;
    }
    switch (c) {
      case '[':
        atom = 1;
        if (s.substr(i).starts_with("[^]")) {
          out += "(?s:.)";
          i += 2;
        } else if (s.substr(i).starts_with("[]")) {
          out += "[^\\x{0}-\\x{10ffff}]";
          i += 1;
        } else {
          // A leading "]" or "^]" is a literal to the engines but closes
          // the class here; neither occurs once the two forms above are
          // handled.
          in_class = true;
          out += c;
        }
        break;
      case '.':
        out += "[^\\n\\r\\x{2028}\\x{2029}]";
        atom = 1;
        break;
      case '(': {
        std::string_view rest = s.substr(i);
        if (rest.starts_with("(*")) return Fail("unsupported group");
        if (rest.starts_with("(?=") || rest.starts_with("(?!") ||
            rest.starts_with("(?<=") || rest.starts_with("(?<!")) {
          return Fail("look-around is not supported");
        }
        if (rest.starts_with("(?<") || rest.starts_with("(?P<")) {
          out += "(?P<";
          i += rest[2] == 'P' ? 3 : 2;
        } else if (rest.starts_with("(?:")) {
          out += "(?:";
          i += 2;
        } else if (rest.starts_with("(?")) {
          size_t n = FlagsGroupLength(s, i);
          if (n == 0) return Fail("unsupported group");
          out.append(rest.substr(0, n));
          caseless =
              caseless || rest.substr(0, n).find('i') != std::string::npos;
          i += n - 1;
          if (s[i] == ')') {  // sets flags for the rest of its group
            atom = 0;
            break;
          }
        } else {
          out += c;
        }
        groups.push_back(1);
        atom = 0;
        break;
      }
      case ')':
        out += c;
        if (groups.size() > 1) {
          atom = groups.back();
          groups.pop_back();
          groups.back() = std::max(groups.back(), atom);
        }
        break;
      case '|':
        out += c;
        atom = 0;
        break;
      case '*':
      case '+':
      case '?':
      case '{': {
        size_t length = 1;
        if (c == '{') {
          auto count = ReadCount(s, i);
          if (!count) return std::unexpected(count.error());
          if (!*count) {
            out += "\\{";  // literal to both
            atom = 1;
            break;
          }
          uint64_t product = atom * std::max<uint64_t>((*count)->first, 1);
          if (product > kMaxRepeat) {
            return Fail(fmt::format("nested repetition counts multiply past {}",
                                    kMaxRepeat));
          }
          groups.back() = std::max(groups.back(), product);
          length = (*count)->second;
        }
        out.append(s.substr(i, length));
        i += length - 1;
        if (i + 1 < s.size() && s[i + 1] == '+') {
          return Fail("possessive quantifiers are not supported");
        }
        atom = 0;
        break;
      }
      default:
        out += c;
        atom = 1;
    }
  }
  if (caseless && property) {
    return Fail("Unicode properties are not supported with the \"i\" flag");
  }
  return out;
}

Pattern::Pattern(std::string source, std::string translated,
                 pcre2_real_code_8* code)
    : source_(std::move(source)),
      translated_(std::move(translated)),
      code_(code) {}

Pattern::~Pattern() { pcre2_code_free(code_); }

Result<std::unique_ptr<const Pattern>> Pattern::Compile(std::string_view ecma) {
  auto invalid = [&](std::string_view why) {
    return Fail(fmt::format("invalid pattern \"{}\": {}", ecma, why));
  };
  auto translated = TranslatePattern(ecma);
  if (!translated) return invalid(translated.error().message());
  static pcre2_compile_context* const context = [] {
    pcre2_compile_context* c = pcre2_compile_context_create(nullptr);
    pcre2_set_newline(c, PCRE2_NEWLINE_LF);
    return c;
  }();
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(
      reinterpret_cast<PCRE2_SPTR>(translated->data()), translated->size(),
      kCompileOptions, &error, &offset, context);
  if (code == nullptr) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof(message));
    return invalid(reinterpret_cast<const char*>(message));
  }
  return std::unique_ptr<const Pattern>(
      new Pattern(std::string(ecma), std::move(*translated), code));
}

std::optional<bool> Pattern::SearchBounded(std::string_view subject) const {
  if (subject.size() > kBoundedSubjectBytes) return std::nullopt;
  thread_local MatchScratch scratch;
  uint32_t limit = kMatchLimitBase + kMatchLimitPerByte * subject.size();
  pcre2_set_match_limit(scratch.context, limit);
  pcre2_set_depth_limit(scratch.context, limit);
  int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()),
                       subject.size(), 0, 0, scratch.data, scratch.context);
  if (rc >= 0) return true;  // 0: a match, with no room for its groups
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  return std::nullopt;
}

Result<bool> Pattern::Search(std::string_view subject) const {
  if (std::optional<bool> bounded = SearchBounded(subject)) return *bounded;
  std::call_once(re2_once_, [this] {
    RE2::Options options;
    options.set_log_errors(false);
    // Only whether it matches is ever asked: groups need no bookkeeping.
    options.set_never_capture(true);
    re2_ = std::make_unique<const RE2>(translated_, options);
  });
  if (!re2_->ok()) {
    return Fail(fmt::format(
        "pattern \"{}\" cannot be matched against a value of {} bytes: {}",
        source_, subject.size(), re2_->error()));
  }
  return RE2::PartialMatch(subject, *re2_);
}

}  // namespace cryptoengine::json
