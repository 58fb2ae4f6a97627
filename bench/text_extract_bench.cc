// ExtractText with three paths over a 1 MiB message payload, beside
// simdjson's DOM parse of the same payload as the floor. The payload is one
// message whose formatted content holds most of its bytes; the paths read a
// member placed after it, every element's text, and every attachment's name,
// so each of the three scans crosses the whole payload.
//
// BM_ExtractTextManyPaths reads 100,000 distinct paths at once from a 4 MB
// payload: distinct members of one object, or members of every element of
// an array through "#" (all but one of them missing).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <simdjson.h>

#include <string>
#include <vector>

#include "json/text_extract.h"

namespace {

using cryptoengine::json::ExtractText;

const std::string& MessagePayload() {
  static const std::string payload = [] {
    static const char* const kTexts[] = {
        "Hi! Are we still on for tomorrow? ",
        "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82, \xd0\xba\xd0\xb0"
        "\xd0\xba \xd0\xb4\xd0\xb5\xd0\xbb\xd0\xb0? ",
        "The report is attached. Section 3 still needs numbers from finance; "
        "I marked the open questions in yellow.\\nPlease review by Friday. ",
        R"(She said \"ok\" and left \u2014 no idea what that means. )",
    };
    std::string out = R"({"id":"5f0c8a1e-4d2b-9c3f-2b7e00000001",)"
                      R"("chat_id":"chat-000042","sender":{"id":"user-000007",)"
                      R"("name":"Ivan Petrov","role":"member"},)"
                      R"("formatted_content":{"version":2,"elements":[)";
    for (int i = 0; out.size() < (1u << 20) - 1024; ++i) {
      if (i > 0) out += ',';
      switch (i % 4) {
        case 0:
        case 1:
          out += fmt::format(R"({{"type":"text","text":"{}","style":[]}})",
                             kTexts[i % 4]);
          break;
        case 2:
          out += fmt::format(
              R"({{"type":"link","text":"{}","url":"https://example.com/d/{}"}})",
              kTexts[i % 4], i);
          break;
        default:
          out += fmt::format(
              R"({{"type":"mention","user_id":"user-{:06d}",)"
              R"("fallback":"@user{}","meta":{{"since":{},"score":{}.5}}}})",
              i, i, 1700000000 + i, i % 100);
      }
    }
    out += R"(]},"attachments":[)";
    for (int i = 0; i < 8; ++i) {
      if (i > 0) out += ',';
      out += fmt::format(
          R"({{"name":"photo_{:04d}.jpg","mime":"image/jpeg","size":{}}})", i,
          i * 7919 + 1000);
    }
    out += R"(],"text":"Weekly sync: notes and photos","edited":false})";
    return out;
  }();
  return payload;
}

void BM_SimdjsonDomParse(benchmark::State& state) {
  const simdjson::padded_string padded(MessagePayload());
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

// Times ExtractText of `paths` over `payload`.
void RunExtractText(benchmark::State& state, const std::string& payload,
                    const std::vector<std::string>& paths) {
  for (auto _ : state) {
    std::string text =
        ExtractText(cryptoengine::CallContext(), payload, paths).value_or("");
    if (text.empty()) {
      state.SkipWithError("nothing extracted");
      return;
    }
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(state.iterations() * payload.size());
}

void BM_ExtractTextThreePaths(benchmark::State& state) {
  RunExtractText(
      state, MessagePayload(),
      {"text", "formatted_content.elements.#.text", "attachments.#.name"});
}
BENCHMARK(BM_ExtractTextThreePaths);

constexpr int kManyPaths = 100'000;
constexpr size_t kManyPathsPayload = 4'000'000;

// {"m":{"k0":"text 0","k1":"text 1",...}} with paths m.k0 ... m.k99999.
void Members(std::string& payload, std::vector<std::string>& paths) {
  payload = R"({"m":{)";
  for (int i = 0; payload.size() < kManyPathsPayload; ++i) {
    if (i > 0) payload += ',';
    payload += fmt::format(R"("k{}":"text {}")", i, i);
  }
  payload += "}}";
  for (int i = 0; i < kManyPaths; ++i) paths.push_back(fmt::format("m.k{}", i));
}

// {"items":[{"id":0,"text":"text 0"},...]} with paths items.#.text and
// items.#.f1 ... items.#.f99999.
void Elements(std::string& payload, std::vector<std::string>& paths) {
  payload = R"({"items":[)";
  for (int i = 0; payload.size() < kManyPathsPayload; ++i) {
    if (i > 0) payload += ',';
    payload += fmt::format(R"({{"id":{},"text":"text {}"}})", i, i);
  }
  payload += "]}";
  paths.push_back("items.#.text");
  for (int i = 1; i < kManyPaths; ++i) {
    paths.push_back(fmt::format("items.#.f{}", i));
  }
}

void BM_ExtractTextManyPaths(benchmark::State& state) {
  std::string payload;
  std::vector<std::string> paths;
  if (state.range(0) == 0) {
    state.SetLabel("members");
    Members(payload, paths);
  } else {
    state.SetLabel("elements");
    Elements(payload, paths);
  }
  RunExtractText(state, payload, paths);
}
BENCHMARK(BM_ExtractTextManyPaths)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
