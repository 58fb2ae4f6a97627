// TransformPaths over a 1 MiB message-like document, beside simdjson's DOM
// parse of the same document as the floor: once with paths that match no
// value, once with a path that selects 10% of the string values (identity
// transform, so the output equals the input).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <simdjson.h>

#include <string>
#include <string_view>
#include <vector>

#include "json/path_transformer.h"

namespace {

using cryptoengine::Result;
using cryptoengine::json::TransformPaths;

// A top-level array of chat messages with ten string values each, one of
// them "text", up to 1 MiB.
const std::string& MessageDocument() {
  static const std::string doc = [] {
    // These are pasted into the JSON as they stand, so they must already be escaped: "\\n" here
    // becomes the two characters \n in the document. They mix plain ASCII, multi-byte UTF-8 and
    // JSON escapes, so the parsers meet each kind.
    static const char* const kTexts[] = {
        "Hi! Are we still on for tomorrow?",
        "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82, \xd0\xba\xd0\xb0"
        "\xd0\xba \xd0\xb4\xd0\xb5\xd0\xbb\xd0\xb0? \xd0\xa1\xd0\xbe\xd0\xb7"
        "\xd0\xb2\xd0\xbe\xd0\xbd\xd0\xb8\xd0\xbc\xd1\x81\xd1\x8f \xd0\xb2\xd0"
        "\xb5\xd1\x87\xd0\xb5\xd1\x80\xd0\xbe\xd0\xbc.",
        "The report is attached. Section 3 still needs numbers from finance; "
        "I marked the open questions in yellow.\\nPlease review by Friday.",
        R"(She said \"ok\" and left \u2014 no idea what that means.)",
        "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do "
        "eiusmod tempor incididunt ut labore et dolore magna aliqua. Ut enim "
        "ad minim veniam, quis nostrud exercitation ullamco laboris nisi ut "
        "aliquip ex ea commodo consequat.",
    };
    std::string out = "[";
    // The size is tested before each message, so the document ends up to one message past 1 MiB.
    // Messages exceed 300 bytes, which keeps i below 3500 and i * 7919 far from int overflow.
    for (int i = 0; out.size() < (1u << 20); ++i) {
      if (i > 0) out += ',';
      // Doubled braces are fmt's escape for literal ones. The unsigned product wraps modulo 2^32
      // and so always fits the eight hex digits. Message 125 gets the time 12:02:05.
      out += fmt::format(
          R"({{"id":"5f0c{:04x}-8a1e-4d2b-9c3f-2b7e{:08x}","chat_id":"chat-{:06d}",)"
          R"("sender":{{"id":"user-{:06d}","name":"Ivan Petrov","role":"member"}},)"
          R"("text":"{}","created_at":"2024-05-01T12:{:02d}:{:02d}Z",)"
          R"("edited":{},"reply_to":null,)"
          R"("attachments":[{{"name":"photo_{:04d}.jpg","mime":"image/jpeg","size":{}}}],)"
          R"("reactions":[{{"emoji":"\ud83d\udc4d","count":{}}}]}})",
          i & 0xFFFF, i * 2654435761u, i % 97, i % 13, kTexts[i % 5],
          i / 60 % 60, i % 60, i % 7 == 0 ? "true" : "false", i,
          i * 7919 % 1000000, i % 9);
    }
    out += ']';
    return out;
  }();
  return doc;
}

void BM_SimdjsonDomParse(benchmark::State& state) {
  const simdjson::padded_string padded(MessageDocument());
  // Reused across iterations, so buffer growth is paid once. The root element refers to the
  // parser's memory and is valid only until the next parse.
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element root;
    if (parser.parse(padded).get(root) != simdjson::SUCCESS) {
      state.SkipWithError("simdjson parse failed");
      return;
    }
    benchmark::DoNotOptimize(root);
  }
  state.SetBytesProcessed(state.iterations() * padded.size());
}
BENCHMARK(BM_SimdjsonDomParse);

void RunTransformPaths(benchmark::State& state,
                       const std::vector<std::string>& paths) {
  const std::string& doc = MessageDocument();
  // Returns a fresh string for each matched value, so that copy is part of the measured time.
  auto identity = [](std::string_view value) -> Result<std::string> {
    return std::string(value);
  };
  for (auto _ : state) {
    Result<std::string> out = TransformPaths(doc, paths, identity);
    if (!out || out->size() != doc.size()) {
      state.SkipWithError("unexpected output");
      return;
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * doc.size());
}

void BM_TransformPathsNoMatch(benchmark::State& state) {
  // The three paths miss in different places: at a key of the message, at a key of a nested
  // object, and inside the elements of a nested array.
  RunTransformPaths(state, {"#.body", "#.sender.email", "#.attachments.#.url"});
}
BENCHMARK(BM_TransformPathsNoMatch);

void BM_TransformPathsTenPercentMatched(benchmark::State& state) {
  RunTransformPaths(state, {"#.text"});
}
BENCHMARK(BM_TransformPathsTenPercentMatched);

}  // namespace
