/*
 * Splits text into words and hands their stems to a callback in turn. New checks that the ICU and
 * Snowball tools can be created and loads the stop words; ForEachToken walks a rewritten copy of
 * the input, and Tokens collects what it yields. The stop-word set is constant and shared, while
 * iterator and stemmers belong to the calling thread.
 */
#include "textsearch/stemming_service.h"

#include <unicode/utext.h>

#include "common/context_ticker.h"
#include "textsearch/letters.h"
#include "textsearch/russian_stop_words.h"
#include "textsearch/thread_tools.h"
#include "textsearch/unicode_text.h"

namespace cryptoengine::textsearch {
namespace {

// Rule statuses below this mark segments of spaces, punctuation or symbols.
constexpr int32_t kWordLikeStatus = UBRK_WORD_NONE_LIMIT;

// Word-break segments between two looks at the call's context.
constexpr uint64_t kSegmentsBetweenLooks = 256;

constexpr std::string_view kCapitalSigma = "\u03A3";
constexpr std::string_view kFinalSigma = "\u03C2";

// The views point into kRussianStopWords itself. Blank lines are skipped, and a last line without
// '\n' still counts: `end` is npos, so substr takes the rest.
std::unordered_set<std::string_view> StopWords() {
  std::unordered_set<std::string_view> words;
  std::string_view rest = kRussianStopWords;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    if (end != 0) words.insert(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return words;
}

// Step 3 of the chain: `segment` lower-cased into `out`.
void LowerCaseToken(std::string_view segment, std::string& out) {
  out.clear();
  AppendLowerCase(segment, out);
  // Tests the original segment, because `out` already holds the ordinary small sigma. Both small
  // forms take two bytes: ΟΔΟΣ gives οδοσ, then οδος.
  if (segment.ends_with(kCapitalSigma)) {
    out.replace(out.size() - kFinalSigma.size(), kFinalSigma.size(),
                kFinalSigma);
  }
}

}  // namespace

StemmingService::StemmingService(
    std::unordered_set<std::string_view> stop_words)
    : stop_words_(std::move(stop_words)) {}

Result<std::unique_ptr<StemmingService>> StemmingService::New() {
  if (Result<ThreadTools*> tools = ThisThreadTools(); !tools) {
    return Wrap("failed to init analyzer", tools.error());
  }
  return std::unique_ptr<StemmingService>(new StemmingService(StopWords()));
}

// `each` runs in mid-iteration, so it must not tokenize on the same thread: that would reset the
// shared iterator.
Status StemmingService::ForEachToken(const CallContext& ctx,
                                     std::string_view input,
                                     const TokenSink& each) const {
  if (input.empty()) return {};
  const std::string text = ReplaceLetters(std::string(input));
  ThreadTools& tools = ThisThreadToolsOrThrow();
  icu::BreakIterator& words = *tools.words;

  UErrorCode status = U_ZERO_ERROR;
  UText utext = UTEXT_INITIALIZER;
  utext_openUTF8(&utext, text.data(), static_cast<int64_t>(text.size()),
                 &status);
  // The iterator reads `text` in place and reports byte offsets into it. ICU calls do nothing once
  // `status` holds a failure, so one check covers both.
  words.setText(&utext, status);
  if (U_FAILURE(status)) {
    utext_close(&utext);
    return {};
  }
  ContextTicker ticker(ctx, kSegmentsBetweenLooks);
  Status result;
  std::string lower;
  int32_t start = words.first();
  for (int32_t end = words.next(); end != icu::BreakIterator::DONE;
       start = end, end = words.next()) {
    if (result = ticker.Tick(); !result) break;
    if (words.getRuleStatus() < kWordLikeStatus) continue;
    LowerCaseToken(std::string_view(text).substr(start, end - start), lower);
    // Looked up before stemming, since the list holds whole words.
    if (stop_words_.contains(lower)) continue;
    if (result = each(Stem(*tools.russian, lower)); !result) break;
  }
  utext_close(&utext);
  return result;
}

std::vector<std::string> StemmingService::Tokens(std::string_view text) const {
  std::vector<std::string> tokens;
  (void)ForEachToken(CallContext(), text, [&](std::string_view stem) {
    tokens.emplace_back(stem);
    return Status();
  });
  return tokens;
}

}  // namespace cryptoengine::textsearch
