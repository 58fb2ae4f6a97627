// A small draft-07 schema of the kind a caller sends with a chat message
// ({"id": "<uuid>", "type": "message", "author": {"id", "name"}, "text",
// "attachments": [...]}), in three parts so that a benchmark can leave its
// one "pattern" out: head + pattern + tail is the whole schema.
#ifndef CRYPTO_ENGINE_BENCH_SMALL_SCHEMA_H_
#define CRYPTO_ENGINE_BENCH_SMALL_SCHEMA_H_

#include <string>

namespace cryptoengine::bench {

// A 1 KiB chat message that the schema accepts.
inline std::string ChatMessage() {
  return R"({"id":"5f0c9a1e-2b7d-4c3e-9a8f-1d2e3f4a5b6c","type":"message",)"
         R"("author":{"id":"u-1842","name":"Анна Каренина","role":"member"},)"
         R"("created_at":"2026-12-16T08:20:00Z","edited":false,"reply_to":null,)"
         R"("text":")" +
         std::string(560, 'x') +
         R"(","attachments":[{"id":"a-1","name":"quarterly report.pdf","size":48213}],)"
         R"("reactions":[{"emoji":"👍","count":3},{"emoji":"🎉","count":1}],)"
         R"("mentions":["u-1","u-2"],"flags":{"pinned":false,"important":true}})";
}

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
