// The standard meta-schemas (draft-04, draft-06, draft-07, 2019-09 and
// 2020-12 with its vocabularies), embedded at build time. Schemas may refer
// to them; no other outside document is ever loaded.
#ifndef CRYPTO_ENGINE_JSON_META_SCHEMAS_H_
#define CRYPTO_ENGINE_JSON_META_SCHEMAS_H_

#include <cstddef>
#include <string_view>

#include "json/schema_document.h"

namespace cryptoengine::json {

struct MetaSchemaText {
  std::string_view uri;  // without fragment
  std::string_view text;
};

// Generated from the python3-jsonschema package (meta_schemas_data.cc).
extern const MetaSchemaText kMetaSchemaTexts[];
extern const size_t kMetaSchemaCount;

// The parsed meta-schema with `uri` (no fragment; "http" and "https" are
// interchangeable), or null. Parsed once per process; thread-safe.
const Value* FindMetaSchema(std::string_view uri);

}  // namespace cryptoengine::json

#endif  // CRYPTO_ENGINE_JSON_META_SCHEMAS_H_
