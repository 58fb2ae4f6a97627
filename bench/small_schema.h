// A small draft-07 schema of the kind a caller sends with a chat message
// ({"id": "<uuid>", "type": "message", "author": {"id", "name"}, "text",
// "attachments": [...]}), in three parts so that a benchmark can leave its
// one "pattern" out: head + pattern + tail is the whole schema.
#ifndef CRYPTO_ENGINE_BENCH_SMALL_SCHEMA_H_
#define CRYPTO_ENGINE_BENCH_SMALL_SCHEMA_H_

namespace cryptoengine::bench {

inline constexpr char kSmallSchemaHead[] = R"({
  "$schema": "http://json-schema.org/draft-07/schema#",
  "type": "object",
  "required": ["id", "type", "author", "text"],
  "properties": {
    "id": {"type": "string")";
inline constexpr char kSmallSchemaPattern[] =
    R"(, "pattern": "^[0-9a-f-]{36}$")";
inline constexpr char kSmallSchemaTail[] = R"(},
    "type": {"enum": ["message", "system"]},
    "author": {
      "type": "object",
      "required": ["id", "name"],
      "properties": {"id": {"type": "string"}, "name": {"type": "string"}}
    },
    "text": {"type": "string", "maxLength": 4096},
    "attachments": {"type": "array", "items": {"type": "object"}}
  }
})";

}  // namespace cryptoengine::bench

#endif  // CRYPTO_ENGINE_BENCH_SMALL_SCHEMA_H_
