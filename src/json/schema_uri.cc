/*
 * Resolves URI references and converts between JSON Pointer tokens and their escaped text.
 * ResolveUri cuts both arguments into views with Parse, picks each component from the reference or
 * the base, and joins them again after RemoveDotSegments has cleaned the path. SplitFragment and
 * PointerTokens take over from there: one separates the fragment, the other turns it into the keys
 * to walk. No state is kept between calls.
 */
#include "json/schema_uri.h"

namespace cryptoengine::json {
namespace {

// The views point into the parsed string, which must outlive them. The flags tell an empty
// component from an absent one: "x?" has a query, "x" has none.
struct UriParts {
  std::string_view scheme, authority, path, query, fragment;
  bool has_scheme = false, has_authority = false, has_query = false,
       has_fragment = false;
};

bool IsSchemeChar(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The order of cuts matters: the fragment goes first, then the query, so a "?" inside a fragment
// or a ":" inside a query is not taken for a delimiter.
UriParts Parse(std::string_view s) {
  UriParts u;
  if (size_t hash = s.find('#'); hash != std::string_view::npos) {
    u.fragment = s.substr(hash + 1);
    u.has_fragment = true;
    s = s.substr(0, hash);
  }
  if (size_t q = s.find('?'); q != std::string_view::npos) {
    u.query = s.substr(q + 1);
    u.has_query = true;
    s = s.substr(0, q);
  }
  size_t colon = s.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    bool ok = true;
    // A colon ends a scheme only if all before it are scheme characters: "a/b:c" is a plain path
    // because of its slash.
    for (size_t i = 0; i < colon && ok; ++i) ok = IsSchemeChar(s[i], i == 0);
    if (ok && s.substr(0, colon).find('/') == std::string_view::npos) {
      u.scheme = s.substr(0, colon);
      u.has_scheme = true;
      s = s.substr(colon + 1);
    }
  }
  if (s.starts_with("//")) {
    s.remove_prefix(2);
    size_t slash = s.find('/');
    u.authority = s.substr(0, slash);
    u.has_authority = true;
    s = slash == std::string_view::npos ? std::string_view() : s.substr(slash);
  }
  u.path = s;
  return u;
}

// Moves segments from `in` to `out`, dropping the last one moved when ".." comes up. For
// "/a/b/../c", `out` grows to "/a/b", shrinks to "/a" and ends as "/a/c".
std::string RemoveDotSegments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      size_t last = out.rfind('/');
      // With nothing left to drop, `out` stays empty, so surplus ".." vanish: "/../g" gives "/g".
      out.resize(last == std::string::npos ? 0 : last);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // The search skips a leading slash, so the slash moves along with its segment and each round
      // consumes at least one character.
      size_t next = in.find('/', in[0] == '/' ? 1 : 0);
      out.append(in.substr(0, next));
      in =
          next == std::string_view::npos ? std::string_view() : in.substr(next);
    }
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string ResolveUri(std::string_view base, std::string_view ref) {
  UriParts b = Parse(base);
  UriParts r = Parse(ref);
  std::string scheme, authority, path, query;
  bool has_authority = false, has_query = false;
  if (r.has_scheme) {
    scheme = r.scheme;
    has_authority = r.has_authority;
    authority = r.authority;
    path = RemoveDotSegments(r.path);
    has_query = r.has_query;
    query = r.query;
  } else {
    scheme = b.scheme;
    if (r.has_authority) {
      has_authority = true;
      authority = r.authority;
      path = RemoveDotSegments(r.path);
      has_query = r.has_query;
      query = r.query;
    } else {
      has_authority = b.has_authority;
      authority = b.authority;
      // An empty path keeps the base's path untouched, and also its query unless the reference
      // brings one: "#s" keeps "?q", "?y" replaces it.
      if (r.path.empty()) {
        path = b.path;
        has_query = r.has_query || b.has_query;
        query = r.has_query ? r.query : b.query;
      } else {
        if (r.path[0] == '/') {
          path = RemoveDotSegments(r.path);
        } else {
          std::string merged;
          if (b.has_authority && b.path.empty()) {
            merged = "/";
          } else if (size_t slash = b.path.rfind('/');
                     slash != std::string_view::npos) {
            merged = b.path.substr(0, slash + 1);
          }
          merged += r.path;
          path = RemoveDotSegments(merged);
        }
        has_query = r.has_query;
        query = r.query;
      }
    }
  }
  std::string out;
  // A base such as "schema.json" has no scheme, and the result then stays relative too.
  if (!scheme.empty()) out.append(scheme).append(":");
  if (has_authority) out.append("//").append(authority);
  out += path;
  if (has_query) out.append("?").append(query);
  if (r.has_fragment) out.append("#").append(r.fragment);
  return out;
}

// Both views point into `uri`, so the caller must keep that text alive.
std::pair<std::string_view, std::string_view> SplitFragment(
    std::string_view uri) {
  size_t hash = uri.find('#');
  if (hash == std::string_view::npos) return {uri, {}};
  return {uri.substr(0, hash), uri.substr(hash + 1)};
}

// Percent signs are decoded before the text is split, so "%2F" separates tokens like a plain
// slash, while "~1" puts a slash inside a token.
std::optional<std::vector<std::string>> PointerTokens(
    std::string_view fragment) {
  std::string decoded;
  for (size_t i = 0; i < fragment.size(); ++i) {
    if (fragment[i] == '%') {
      if (i + 2 >= fragment.size()) return std::nullopt;
      int hi = HexDigit(fragment[i + 1]);
      int lo = HexDigit(fragment[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      decoded += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      decoded += fragment[i];
    }
  }
  std::vector<std::string> tokens;
  // No text means the whole document and gives no tokens, whereas "/" gives one empty token, the
  // key "".
  if (decoded.empty()) return tokens;
  if (decoded[0] != '/') return std::nullopt;
  size_t pos = 1;
  for (;;) {
    size_t slash = decoded.find('/', pos);
    std::string_view raw = std::string_view(decoded).substr(
        pos, slash == std::string::npos ? std::string::npos : slash - pos);
    std::string token;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '~') {
        token += raw[i];
      } else if (i + 1 < raw.size() &&
                 (raw[i + 1] == '0' || raw[i + 1] == '1')) {
        token += raw[i + 1] == '0' ? '~' : '/';
        ++i;
      } else {
        return std::nullopt;
      }
    }
    tokens.push_back(std::move(token));
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  return tokens;
}

// Going character by character keeps the "~" of an inserted "~1" from being escaped again: "a/b~"
// becomes "a~1b~0".
std::string EscapePointerToken(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace cryptoengine::json
