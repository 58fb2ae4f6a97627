// Tokens over a 1 KiB and a 64 KiB Russian text, beside the floor of the work
// it cannot avoid: ICU word iteration over the UTF-8 text and one Snowball
// Russian stemmer call per word-like segment, with no allocation per token.
#include <benchmark/benchmark.h>
#include <libstemmer.h>
#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/utext.h>

#include <memory>
#include <string>

#include "textsearch/stemming_service.h"

namespace {

namespace textsearch = cryptoengine::textsearch;

// Ordinary prose: capitals, punctuation, stop words, "ё", a number.
constexpr std::string_view kParagraph =
    "Вчера вечером мы долго гуляли по старому городу и разговаривали о "
    "жизни. Зелёные деревья шумели над рекой, а в окнах домов зажигались "
    "огни. Учёные утверждают, что прогулки полезны для здоровья; мой друг "
    "Пётр согласен с ними и каждый день проходит 10 километров. ";

std::string Text(size_t size) {
  std::string text;
  while (text.size() + kParagraph.size() <= size) text += kParagraph;
  return text;
}

void BM_Tokens(benchmark::State& state) {
  const std::string text = Text(state.range(0));
  const std::unique_ptr<textsearch::StemmingService> service =
      std::move(*textsearch::StemmingService::New());
  for (auto _ : state) {
    benchmark::DoNotOptimize(service->Tokens(text));
  }
  state.SetBytesProcessed(state.iterations() * text.size());
}

void BM_Floor(benchmark::State& state) {
  const std::string text = Text(state.range(0));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> words(
      icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), status));
  sb_stemmer* stemmer = sb_stemmer_new("russian", "UTF_8");
  for (auto _ : state) {
    UText utext = UTEXT_INITIALIZER;
    utext_openUTF8(&utext, text.data(), text.size(), &status);
    words->setText(&utext, status);
    size_t stemmed = 0;
    int32_t start = words->first();
    for (int32_t end = words->next(); end != icu::BreakIterator::DONE;
         start = end, end = words->next()) {
      if (words->getRuleStatus() < UBRK_WORD_NONE_LIMIT) continue;
      sb_stemmer_stem(stemmer,
                      reinterpret_cast<const sb_symbol*>(text.data() + start),
                      end - start);
      stemmed += sb_stemmer_length(stemmer);
    }
    utext_close(&utext);
    benchmark::DoNotOptimize(stemmed);
  }
  sb_stemmer_delete(stemmer);
  state.SetBytesProcessed(state.iterations() * text.size());
}

BENCHMARK(BM_Tokens)->Arg(1 << 10)->Arg(64 << 10);
BENCHMARK(BM_Floor)->Arg(1 << 10)->Arg(64 << 10);

}  // namespace
