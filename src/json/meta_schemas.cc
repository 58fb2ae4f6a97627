/*
 * Looks up an embedded meta-schema by URI, treating http and https alike. The first lookup parses
 * all the texts into one list, and every lookup then scans that list by its scheme-free key.
 */
#include "json/meta_schemas.h"

#include <string>
#include <utility>
#include <vector>

namespace cryptoengine::json {
namespace {

std::string_view WithoutScheme(std::string_view uri) {
  if (uri.starts_with("https://")) return uri.substr(8);
  if (uri.starts_with("http://")) return uri.substr(7);
  return uri;
}

struct Parsed {
  std::string_view key;  // uri without scheme
  Document document;
};

const std::vector<Parsed>& AllParsed() {
  static const std::vector<Parsed>* all = [] {
    // Allocated once and never freed, so returned roots stay valid even while static objects are
    // destroyed at exit.
    auto* v = new std::vector<Parsed>();
    for (size_t i = 0; i < kMetaSchemaCount; ++i) {
      // The embedded texts are generated from valid JSON.
      v->push_back({WithoutScheme(kMetaSchemaTexts[i].uri),
                    *ParseJSON(kMetaSchemaTexts[i].text)});
    }
    return v;
  }();
  return *all;
}

}  // namespace

const Value* FindMetaSchema(std::string_view uri) {
  std::string_view key = WithoutScheme(uri);
  for (const Parsed& p : AllParsed()) {
    if (p.key == key) return &p.document.root();
  }
  return nullptr;
}

}  // namespace cryptoengine::json
