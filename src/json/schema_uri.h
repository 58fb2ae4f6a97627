// URI references and JSON Pointers as schemas use them to name each other:
// resolution of a reference against a base (RFC 3986, section 5.2) and the
// decoding of a fragment that is a JSON Pointer (RFC 6901).
#ifndef CRYPTO_ENGINE_JSON_SCHEMA_URI_H_
#define CRYPTO_ENGINE_JSON_SCHEMA_URI_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cryptoengine::json {

// `ref` resolved against the absolute URI `base`; a fragment of `ref` is
// kept, a fragment of `base` is dropped.
std::string ResolveUri(std::string_view base, std::string_view ref);

// Splits "uri#fragment" into ("uri", "fragment"); the fragment is empty when
// there is none.
std::pair<std::string_view, std::string_view> SplitFragment(
    std::string_view uri);

// The reference tokens of a fragment that is a JSON Pointer ("" or starting
// with "/"), percent-decoded and unescaped; nullopt when the fragment is not
// a pointer (a plain-name anchor) or is malformed.
std::optional<std::vector<std::string>> PointerTokens(
    std::string_view fragment);

// A JSON Pointer token for `key` ("~" and "/" escaped).
std::string EscapePointerToken(std::string_view key);

}  // namespace cryptoengine::json

#endif  // CRYPTO_ENGINE_JSON_SCHEMA_URI_H_
