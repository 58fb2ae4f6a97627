// The search operations called in-process. BuildTsvector (WORDS and
// SPELLING) over a 1 KiB Russian message with 3 sealed values runs beside the
// floor of the same work done bare: the path walk opening the values with
// the storage Scrambler, ExtractText, the tokens (Tokens, or the first 30
// letters for SPELLING), NormalizeToken, the deterministic seals and the
// tsvector text. PrepareSearchResults runs over 50 hits of 2 KiB each and is
// reported per hit.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "common/base64.h"
#include "crypto/scrambler.h"
#include "json/path_transformer.h"
#include "json/text_extract.h"
#include "service/search.h"
#include "service/search_text.h"
#include "service/service.h"
#include "service/text_stemmer.h"
#include "textsearch/unicode_text.h"

namespace {

using cryptoengine::CallContext;
using cryptoengine::Result;
namespace service = cryptoengine::service;
namespace crypto = cryptoengine::crypto;
namespace json = cryptoengine::json;
namespace textsearch = cryptoengine::textsearch;

const std::vector<std::string> kPaths = {"text", "author.name",
                                         "attachments.#.name"};

constexpr char kRussianText[] =
    "Коллеги, добрый день! Отправляю квартальный отчёт по продажам: выручка "
    "выросла на двенадцать процентов, расходы на логистику снизились. "
    "Прошу до пятницы проверить таблицы и прислать замечания, особенно по "
    "региональным филиалам. Встреча с руководством перенесена на "
    "понедельник, подробности будут в календаре.";

// About 1 KiB of message JSON; its three selected values are Russian.
std::string Payload() {
  return R"({"id":"5f0c9a1e-2b7d-4c3e-9a8f-1d2e3f4a5b6c","type":"message",)"
         R"("author":{"id":"u-1842","name":"Анна Каренина","role":"member"},)"
         R"("created_at":"2026-12-16T08:20:00Z","edited":false,"reply_to":null,)"
         R"("text":")" +
         std::string(kRussianText) +
         R"(","attachments":[{"id":"a-1","name":"квартальный отчёт.pdf","size":48213}],)"
         R"("reactions":[{"emoji":"👍","count":3},{"emoji":"🎉","count":1}],)"
         R"("mentions":["u-1","u-2"],"flags":{"pinned":false,"important":true}})";
}

const std::string kSecret = cryptoengine::EncodeBase64(
    std::string(32, 's'), cryptoengine::Base64Alphabet::kUrlSafe);

struct Fixture {
  std::shared_ptr<const service::Stemmer> stemmer = *service::NewTextStemmer();
  std::unique_ptr<service::Service> service = std::move(*service::Service::New(
      cryptoengine::observability::NewNopLogger(), kSecret, stemmer, ""));
  std::unique_ptr<crypto::Scrambler> storage =
      std::move(*crypto::Scrambler::NewFromString(kSecret));
  std::string stored;  // the payload with its selected values sealed

  Fixture() {
    stored =
        service->EncryptTextToPersistent(CallContext(), {Payload(), kPaths, ""})
            ->Data;
  }
};

Fixture& TheFixture() {
  static Fixture* f = new Fixture();
  return *f;
}

void BM_BuildTsvector(benchmark::State& state, service::TsqueryType type) {
  Fixture& f = TheFixture();
  for (auto _ : state) {
    auto r = f.service->BuildTsvector(CallContext(), type, f.stored, kPaths);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK_CAPTURE(BM_BuildTsvector, Words, service::TsqueryType::kWords);
BENCHMARK_CAPTURE(BM_BuildTsvector, Spelling, service::TsqueryType::kSpelling);

// The floor: the same steps, called directly with no spans, checks or
// failure handling.
std::string FloorText(const Fixture& f) {
  auto open = [&](std::string_view v) -> Result<std::string> {
    return f.storage->DecodeAndDecrypt(v);
  };
  Result<std::string> plain = json::TransformPaths(f.stored, kPaths, open);
  return *json::ExtractText(CallContext(), *plain, kPaths);
}

// Normalises and seals `tokens` and writes them as "'E1':1A 'E2':2 ..."
// (with positions) or "'E1' 'E2' ..." (without).
template <typename Tokens>
std::string FloorTsvector(const Fixture& f, const Tokens& tokens,
                          bool positions) {
  std::string out;
  size_t n = 0;
  for (const auto& token : tokens) {
    Result<std::optional<std::string>> normalized =
        f.stemmer->NormalizeToken(token);
    if (!*normalized) continue;
    Result<std::string> lexeme =
        f.storage->EncryptAndEncodeDeterministic(**normalized);
    if (n++ > 0) out += ' ';
    out += '\'';
    out += *lexeme;
    out += '\'';
    if (positions) {
      out += ':';
      out += std::to_string(n);
      if (n == 1) out += 'A';
    }
  }
  return out;
}

std::string FloorWords(const Fixture& f) {
  std::vector<std::string> tokens;
  (void)f.stemmer->ForEachToken(CallContext(), FloorText(f),
                                [&](std::string_view token) {
                                  tokens.emplace_back(token);
                                  return cryptoengine::Status();
                                });
  return FloorTsvector(f, tokens, false);
}

std::string FloorSpelling(const Fixture& f) {
  const std::string text = FloorText(f);
  std::string lower;
  textsearch::AppendLowerCase(textsearch::TrimWhiteSpace(text), lower);
  return FloorTsvector(f, service::spellToCharsFullTextSearch(lower, 30), true);
}

// Runs `floor`, after checking that it writes what the service writes.
void RunFloor(benchmark::State& state, service::TsqueryType type,
              std::string (*floor)(const Fixture&)) {
  Fixture& f = TheFixture();
  if (floor(f) !=
      f.service->BuildTsvector(CallContext(), type, f.stored, kPaths)
          ->Tsvector) {
    state.SkipWithError("the floor writes other text than the service");
    return;
  }
  for (auto _ : state) {
    auto out = floor(f);
    benchmark::DoNotOptimize(out);
  }
}

void BM_FloorBuildTsvectorWords(benchmark::State& state) {
  RunFloor(state, service::TsqueryType::kWords, FloorWords);
}
BENCHMARK(BM_FloorBuildTsvectorWords);

void BM_FloorBuildTsvectorSpelling(benchmark::State& state) {
  RunFloor(state, service::TsqueryType::kSpelling, FloorSpelling);
}
BENCHMARK(BM_FloorBuildTsvectorSpelling);

constexpr int kHits = 50;

// A hit of about 2 KiB whose formatted content is one sealed text element;
// the query's words are found past the start, so the snippet is cropped.
std::string Hit(const Fixture& f, int i) {
  std::string text = "Сообщение " + std::to_string(i) + ". ";
  while (text.size() < 1400) text += kRussianText + std::string(" ");
  const std::string sealed = *f.storage->EncryptAndEncode(text);
  return R"({"id":"m-)" + std::to_string(i) +
         R"(","formatted_content":{"elements":[{"type":"text","text":")" +
         sealed + R"("}]}})";
}

void BM_PrepareSearchResults(benchmark::State& state) {
  Fixture& f = TheFixture();
  std::vector<service::EncryptedMessage> hits;
  for (int i = 0; i < kHits; ++i) {
    hits.push_back({"m-" + std::to_string(i),
                    Hit(f, i),
                    {"formatted_content.elements.0.text"}});
  }
  for (auto _ : state) {
    auto r = f.service->PrepareSearchResults(CallContext(),
                                             "отчёты по продажам", hits);
    benchmark::DoNotOptimize(r);
  }
  state.counters["per_hit"] =
      benchmark::Counter(kHits, benchmark::Counter::kIsIterationInvariantRate |
                                    benchmark::Counter::kInvert);
}
BENCHMARK(BM_PrepareSearchResults);

}  // namespace
