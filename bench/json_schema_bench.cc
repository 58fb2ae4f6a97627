// validateJSON (parse, meta-schema check, compile and validate, as every
// call does) of a chat-message schema (draft-07; 2.9 KiB as written, 2 KiB
// without indentation) against a 4 KiB payload, beside valijson (RapidJSON
// adapter) doing the same work on the same texts: parse both, compile the
// schema, validate. simdjson's parse of both texts is the floor. Also the
// compile and first match of single patterns, by the engine and by RE2.
// clang-format off
// valijson's adapter must come before any RapidJSON header.
#define VALIJSON_USE_EXCEPTIONS 1
#include <valijson/adapters/rapidjson_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validator.hpp>
// clang-format on

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <re2/re2.h>
#include <simdjson.h>

#include <cstdio>
#include <string>

#include "json/schema_regex.h"
#include "json/validation_report.h"
#include "small_schema.h"

namespace {

// Each benchmark that validates Payload() depends on the two agreeing: if a rule here changes, the
// payload must still satisfy it, or those runs stop with an error. Keep this an array and not a
// pointer, because sizeof(kSchema) - 1 serves as the text length below, the 1 being the
// terminating NUL.
constexpr const char kSchema[] = R"({
  "$schema": "http://json-schema.org/draft-07/schema#",
  "title": "Chat message",
  "type": "object",
  "required": ["id", "chat_id", "sender", "created_at", "kind", "body"],
  "additionalProperties": false,
  "definitions": {
    "uuid": {"type": "string",
             "pattern": "^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"},
    "user": {
      "type": "object",
      "required": ["id", "display_name"],
      "properties": {
        "id": {"$ref": "#/definitions/uuid"},
        "display_name": {"type": "string", "minLength": 1, "maxLength": 128},
        "avatar_url": {"type": "string", "format": "uri", "maxLength": 2048},
        "is_bot": {"type": "boolean"}
      },
      "additionalProperties": false
    },
    "attachment": {
      "type": "object",
      "required": ["kind", "url", "size"],
      "properties": {
        "kind": {"enum": ["image", "video", "audio", "file"]},
        "url": {"type": "string", "maxLength": 2048},
        "size": {"type": "integer", "minimum": 0, "maximum": 2147483648},
        "mime": {"type": "string", "pattern": "^[a-z]+/[a-z0-9.+-]+$"},
        "width": {"type": "integer", "minimum": 1},
        "height": {"type": "integer", "minimum": 1},
        "duration": {"type": "number", "exclusiveMinimum": 0}
      },
      "if": {"properties": {"kind": {"const": "image"}}},
      "then": {"required": ["width", "height"]}
    }
  },
  "properties": {
    "id": {"$ref": "#/definitions/uuid"},
    "chat_id": {"$ref": "#/definitions/uuid"},
    "sender": {"$ref": "#/definitions/user"},
    "created_at": {"type": "string", "format": "date-time"},
    "edited_at": {"type": ["string", "null"]},
    "kind": {"enum": ["text", "media", "system"]},
    "body": {
      "type": "object",
      "required": ["text"],
      "properties": {
        "text": {"type": "string", "maxLength": 4096},
        "entities": {
          "type": "array",
          "maxItems": 100,
          "items": {
            "type": "object",
            "required": ["type", "offset", "length"],
            "properties": {
              "type": {"enum": ["bold", "italic", "link", "mention", "code"]},
              "offset": {"type": "integer", "minimum": 0},
              "length": {"type": "integer", "minimum": 1},
              "url": {"type": "string"}
            }
          }
        }
      }
    },
    "attachments": {"type": "array", "maxItems": 10,
                    "items": {"$ref": "#/definitions/attachment"}},
    "mentions": {"type": "array", "uniqueItems": true,
                 "items": {"$ref": "#/definitions/uuid"}},
    "reply_to": {"oneOf": [{"$ref": "#/definitions/uuid"}, {"type": "null"}]},
    "reactions": {"type": "object", "maxProperties": 32,
                  "additionalProperties": {"type": "integer", "minimum": 1}},
    "ttl_seconds": {"type": "integer", "multipleOf": 60, "minimum": 0},
    "labels": {"type": "array", "items": {"type": "string", "maxLength": 32}}
  }
})";

// Gives a distinct lowercase id for each small i, in the 8-4-4-4-12 shape that the schema's "uuid"
// pattern demands. For i = 1 the result is 5a000001-1b2c-4d3e-8f40-000000abc001.
std::string Uuid(int i) {
  // The id takes 36 characters plus the NUL, so 40 bytes hold it without truncation.
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-1b2c-4d3e-8f40-%012x", 0x5a000000 + i,
                0xabc000 + i);
  return buf;
}

// A valid message of about 4 KiB.
const std::string& Payload() {
  // Built on the first call and then shared by reference. Callers fetch it before their timed
  // loop, so building it is not measured.
  static const std::string payload = [] {
    std::string text;
    // The sentence is 105 characters, so the loop ends after 15 copies at 1575, well under the
    // schema's maxLength of 4096. It contains no quote or backslash, since it is pasted into the
    // JSON unescaped.
    while (text.size() < 1500) {
      text +=
          "The quarterly report is attached; please review section three "
          "and add the missing figures before Friday. ";
    }
    std::string p =
        "{\"id\":\"" + Uuid(1) + "\",\"chat_id\":\"" + Uuid(2) +
        "\",\"sender\":{\"id\":\"" + Uuid(3) +
        "\",\"display_name\":\"Anna Petrova\",\"avatar_url\":"
        "\"https://cdn.example.com/a/3.png\",\"is_bot\":false},"
        "\"created_at\":\"2024-05-01T12:30:00Z\",\"edited_at\":null,"
        "\"kind\":\"media\",\"body\":{\"text\":\"" +
        text + "\",\"entities\":[";
    // Offsets run from 0 to 220, inside the text, and 12 entries stay below the schema's maxItems
    // of 100.
    for (int i = 0; i < 12; ++i) {
      if (i) p += ',';
      p += "{\"type\":\"bold\",\"offset\":" + std::to_string(i * 20) +
           ",\"length\":5}";
    }
    p += "]},\"attachments\":[";
    // Six entries respect maxItems 10. Because the kind is "image", the schema's if/then also
    // requires width and height, so dropping either would make the message invalid.
    for (int i = 0; i < 6; ++i) {
      if (i) p += ',';
      p += "{\"kind\":\"image\",\"url\":\"https://cdn.example.com/f/" +
           Uuid(100 + i) +
           ".jpg\",\"size\":" + std::to_string(100000 + i * 777) +
           ",\"mime\":\"image/jpeg\",\"width\":1280,\"height\":720}";
    }
    p += "],\"mentions\":[";
    // "mentions" is declared uniqueItems, so the ids must differ; 200 + i gives twelve distinct
    // ones.
    for (int i = 0; i < 12; ++i) {
      if (i) p += ',';
      p += "\"" + Uuid(200 + i) + "\"";
    }
    // A string id matches the uuid branch of the "reply_to" oneOf and not the null branch, as
    // oneOf needs exactly one match. The ttl of 86400 is 1440 * 60, which satisfies multipleOf 60.
    p += "],\"reply_to\":\"" + Uuid(4) +
         "\",\"reactions\":{\"thumbs_up\":3,\"heart\":1,\"laugh\":2},"
         "\"ttl_seconds\":86400,\"labels\":[\"work\",\"finance\",\"q2\"]}";
    return p;
  }();
  return payload;
}

void BM_ValidateJSON(benchmark::State& state) {
  const std::string& payload = Payload();
  const cryptoengine::CallContext ctx;
  for (auto _ : state) {
    auto r = cryptoengine::json::validateJSON(ctx, payload, kSchema);
    // The order matters: the outer result must hold a value before the inner one is tested, and
    // that one before Valid is read. An invalid payload ends the run too, so the time reported is
    // for the full, successful path.
    if (!r || !r->has_value() || !(*r)->Valid) {
      state.SkipWithError("unexpected validation result");
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  // Payload and schema bytes both count, since both are parsed in each iteration. BM_Valijson and
  // BM_SimdjsonParseFloor use the same sum, which keeps their bytes per second comparable.
  state.SetBytesProcessed(state.iterations() *
                          (payload.size() + sizeof(kSchema) - 1));
}
BENCHMARK(BM_ValidateJSON);

// The small schema (bench/small_schema.h) with (argument 1) and without
// (argument 0) its one "pattern": the difference is the per-call cost of
// compiling and first running a caller's regular expression.
constexpr const char kSmallPayload[] =
    R"({"id":"5f0c9a1e-2b7d-4c3e-9a8f-1d2e3f4a5b6c","type":"message",)"
    R"("author":{"id":"u-1842","name":"Anna","role":"member"},)"
    R"("text":"hello there","attachments":[{"id":"a-1","size":48213}]})";

void BM_ValidateJSONSmallSchema(benchmark::State& state) {
  using namespace cryptoengine::bench;
  // Joined once, ahead of the timed loop. The pattern piece sits between head and tail, so the
  // schema has to be well-formed JSON both with and without it.
  const std::string schema = std::string(kSmallSchemaHead) +
                             (state.range(0) ? kSmallSchemaPattern : "") +
                             kSmallSchemaTail;
  const cryptoengine::CallContext ctx;
  for (auto _ : state) {
    auto r = cryptoengine::json::validateJSON(ctx, kSmallPayload, schema);
    if (!r || !r->has_value() || !(*r)->Valid) {
      state.SkipWithError("unexpected validation result");
      break;
    }
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ValidateJSONSmallSchema)->ArgName("pattern")->Arg(0)->Arg(1);

// Compiling a caller's pattern and matching it once, as a call does, for
// the patterns of issue-sized schemas: the engine (PCRE2) beside RE2 on the
// same translated expression.
struct PatternCase {
  const char* pattern;
  const char* subject;
};
// Each subject must match its pattern, or both pattern benchmarks stop with an error. The first
// two patterns are anchored at both ends, while the third may match anywhere. The benchmarks index
// this array by their argument, so a new case also needs both DenseRange(0, 2) registrations
// widened.
constexpr PatternCase kPatternCases[] = {
    {"^[0-9a-f-]{36}$", "5f0c9a1e-2b7d-4c3e-9a8f-1d2e3f4a5b6c"},
    {"^[\\p{L}\\p{N} ]{0,12}$", "Anna 42"},
    {"[\\p{L}\\p{N} ]{0,62}", "hello there"},
};

void BM_PatternCompileAndMatch(benchmark::State& state) {
  const PatternCase& c = kPatternCases[state.range(0)];
  for (auto _ : state) {
    auto p = cryptoengine::json::Pattern::Compile(c.pattern);
    // Compilation is checked before the pattern is used, and value_or(false) makes a search that
    // failed count as no match. The pattern is destroyed at the end of each iteration, so its
    // release is timed as well.
    if (!p || !(*p)->Search(c.subject).value_or(false)) {
      state.SkipWithError("unexpected match result");
      break;
    }
    benchmark::DoNotOptimize(p);
  }
  state.SetLabel(c.pattern);
}
BENCHMARK(BM_PatternCompileAndMatch)->DenseRange(0, 2);

void BM_RE2CompileAndMatch(benchmark::State& state) {
  const PatternCase& c = kPatternCases[state.range(0)];
  // Translated once before the loop, so RE2's time covers only construction, matching and
  // destruction.
  const std::string translated =
      *cryptoengine::json::TranslatePattern(c.pattern);
  RE2::Options options;
  options.set_log_errors(false);
  // Only a yes or no is needed, so parentheses are treated as non-capturing groups.
  options.set_never_capture(true);
  for (auto _ : state) {
    RE2 re(translated, options);
    // PartialMatch searches anywhere in the subject, leaving anchoring to the pattern itself. It
    // also returns false when the expression did not compile, so this one test covers both
    // failures.
    if (!RE2::PartialMatch(c.subject, re)) {
      state.SkipWithError("unexpected match result");
      break;
    }
  }
  state.SetLabel(c.pattern);
}
BENCHMARK(BM_RE2CompileAndMatch)
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMicrosecond);

void BM_Valijson(benchmark::State& state) {
  const std::string& payload = Payload();
  for (auto _ : state) {
    // Documents, schema, parser and validator are all created inside the loop, so nothing compiled
    // carries over from one iteration to the next.
    rapidjson::Document schema_doc;
    schema_doc.Parse(kSchema);
    rapidjson::Document doc;
    doc.Parse(payload.data(), payload.size());
    // Both parses are checked before the adapters walk the documents.
    if (schema_doc.HasParseError() || doc.HasParseError()) {
      state.SkipWithError("parse failed");
      break;
    }
    valijson::Schema schema;
    valijson::SchemaParser parser(valijson::SchemaParser::kDraft7);
    // The adapter wraps the document without copying it, so schema_doc must outlive its use.
    // populateSchema gets no fetch callbacks and needs none, because each $ref in kSchema points
    // into its own definitions.
    valijson::adapters::RapidJsonAdapter schema_adapter(schema_doc);
    parser.populateSchema(schema_adapter, schema);
    valijson::Validator validator;
    valijson::adapters::RapidJsonAdapter target(doc);
    // With nullptr for the results, valijson collects no error descriptions and only reports
    // whether the payload is valid.
    if (!validator.validate(schema, target, nullptr)) {
      state.SkipWithError("valijson rejected the payload");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() *
                          (payload.size() + sizeof(kSchema) - 1));
}
BENCHMARK(BM_Valijson);

// Floor: simdjson's DOM parse of the schema and the payload.
void BM_SimdjsonParseFloor(benchmark::State& state) {
  const std::string& payload = Payload();
  // One parser serves all iterations, so its buffers are reused after they have grown. Each parse
  // replaces the parser's previous document, so a must not be read once b has been parsed.
  simdjson::dom::parser parser;
  // simdjson reads past the end of its input and needs padding there. The padded copies are made
  // here, outside the timing.
  simdjson::padded_string schema(
      std::string_view(kSchema, sizeof(kSchema) - 1));
  simdjson::padded_string body(payload);
  for (auto _ : state) {
    auto a = parser.parse(schema);
    benchmark::DoNotOptimize(a);
    auto b = parser.parse(body);
    benchmark::DoNotOptimize(b);
  }
  state.SetBytesProcessed(state.iterations() *
                          (payload.size() + sizeof(kSchema) - 1));
}
BENCHMARK(BM_SimdjsonParseFloor);

}  // namespace
