// Search operations: hashed token lists, PostgreSQL tsvector / tsquery text
// of deterministically sealed tokens, and sealed snippets of search hits.
// The builders of one type share their token pipeline, so a tsquery matches
// the tsvector of a text exactly when their tokens meet.
#include <fmt/format.h>

#include "json/path_transformer.h"
#include "json/text_extract.h"
#include "json/value_reader.h"
#include "observability/spans.h"
#include "service/open_failures.h"
#include "service/search_text.h"
#include "service/service.h"
#include "textsearch/normalize_token.h"
#include "textsearch/unicode_text.h"

namespace cryptoengine::service {

namespace spans = observability::spans;
using crypto::Scrambler;

namespace {

// The characters a SPELLING artefact indexes.
constexpr size_t kSpellingLimit = 30;

Error TypeRequired() {
  return Error("tsquery type must be specified (SPELLING or WORDS)");
}

Error UnknownType(TsqueryType type) {
  return Error(
      fmt::format("unknown tsquery type: {}", static_cast<int32_t>(type)));
}

Result<std::vector<std::string>> hashTokens(
    const Scrambler& scrambler, const std::vector<std::string>& tokens) {
  std::vector<std::string> hashed;
  hashed.reserve(tokens.size());
  for (const std::string& token : tokens) {
    Result<std::string> hash = scrambler.HashAndEncode(token);
    if (!hash) return Wrap("hashing token", hash.error());
    hashed.push_back(std::move(*hash));
  }
  return hashed;
}

// The sealed normalised tokens, in order and with repeats; tokens that
// normalizeToken rejects are left out.
Result<std::vector<std::string>> encryptTokensDeterministic(
    const Scrambler& scrambler, const std::vector<std::string>& tokens) {
  std::vector<std::string> sealed;
  sealed.reserve(tokens.size());
  for (const std::string& token : tokens) {
    std::optional<std::string> normalized = textsearch::normalizeToken(token);
    if (!normalized) continue;
    Result<std::string> lexeme =
        scrambler.EncryptAndEncodeDeterministic(*normalized);
    if (!lexeme) return Wrap("encrypting token", lexeme.error());
    sealed.push_back(std::move(*lexeme));
  }
  return sealed;
}

// The sealed lexemes of a SPELLING artefact of `text`.
Result<std::vector<std::string>> spellingLexemes(const Scrambler& scrambler,
                                                 std::string_view text) {
  std::string lower;
  textsearch::AppendLowerCase(textsearch::TrimWhiteSpace(text), lower);
  return encryptTokensDeterministic(
      scrambler, spellToCharsFullTextSearch(lower, kSpellingLimit));
}

// The sealed lexemes of a WORDS artefact of `text`.
Result<std::vector<std::string>> wordLexemes(const Scrambler& scrambler,
                                             const Stemmer& stemmer,
                                             std::string_view text) {
  return encryptTokensDeterministic(scrambler, stemmer.Tokens(text));
}

// The entries of `lexemes` joined by `separator`; `entry(i, lexeme)` writes
// the i-th entry.
template <typename Entry>
std::string Join(const std::vector<std::string>& lexemes,
                 std::string_view separator, Entry entry) {
  std::string out;
  for (size_t i = 0; i < lexemes.size(); ++i) {
    if (i > 0) out += separator;
    entry(i, lexemes[i], out);
  }
  return out;
}

// "'E1':1A 'E2':2 'E3':3" (SPELLING) or "'E1' 'E2' 'E3'" (WORDS).
std::string TsvectorText(const std::vector<std::string>& lexemes,
                         bool spelling) {
  return Join(lexemes, " ", [&](size_t i, const std::string& e, auto& out) {
    if (!spelling) {
      fmt::format_to(std::back_inserter(out), "'{}'", e);
    } else if (i == 0) {
      fmt::format_to(std::back_inserter(out), "'{}':1A", e);
    } else {
      fmt::format_to(std::back_inserter(out), "'{}':{}", e, i + 1);
    }
  });
}

// "'E1':*A<-> 'E2'<-> 'E3'" (SPELLING) or "'E1' & 'E2' & 'E3'" (WORDS).
std::string TsqueryText(const std::vector<std::string>& lexemes,
                        bool spelling) {
  return Join(lexemes, spelling ? "<-> " : " & ",
              [&](size_t i, const std::string& e, auto& out) {
                if (spelling && i == 0) {
                  fmt::format_to(std::back_inserter(out), "'{}':*A", e);
                } else {
                  fmt::format_to(std::back_inserter(out), "'{}'", e);
                }
              });
}

}  // namespace

Result<std::vector<std::string>> Service::TokenizeQuery(
    const CallContext& ctx, std::string_view query) const {
  return hashTokens(storageScrambler_, stemmer_->Tokens(query));
}

Result<std::vector<std::string>> Service::TokenizeContent(
    const CallContext& ctx, std::string_view data,
    std::span<const std::string> paths) const {
  spans::ScopedSpan span = spans::Start(ctx);
  if (data.empty()) return std::vector<std::string>();
  Result<std::string> plain = decryptPaths(span.context(), data, paths);
  if (!plain) return Wrap("decrypting paths", plain.error());
  Result<std::string> text = json::ExtractText(span.context(), *plain, paths);
  if (!text) return Fail(text.error());
  if (text->empty()) return std::vector<std::string>();
  return hashTokens(storageScrambler_, stemmer_->Tokens(*text));
}

Result<std::string> Service::BuildTsvector(
    const CallContext& ctx, TsqueryType type, std::string_view data,
    std::span<const std::string> paths) const {
  spans::ScopedSpan span =
      spans::Start(ctx, {{"query_type", static_cast<int32_t>(type)}});
  if (data.empty()) return std::string();
  if (type == TsqueryType::kUnspecified) return Fail(TypeRequired());
  Result<std::string> plain = decryptPaths(span.context(), data, paths);
  if (!plain) return Wrap("decrypting paths", plain.error());
  Result<std::string> text = json::ExtractText(span.context(), *plain, paths);
  if (!text) return Fail(text.error());
  if (text->empty()) return std::string();

  Result<std::vector<std::string>> lexemes = std::vector<std::string>();
  switch (type) {
    case TsqueryType::kSpelling:
      lexemes = spellingLexemes(storageScrambler_, *text);
      break;
    case TsqueryType::kWords:
      lexemes = wordLexemes(storageScrambler_, *stemmer_, *text);
      break;
    default:
      return Fail(UnknownType(type));
  }
  if (!lexemes) return Fail(lexemes.error());
  return TsvectorText(*lexemes, type == TsqueryType::kSpelling);
}

Result<TsqueryResult> Service::BuildTsquery(const CallContext& ctx,
                                            TsqueryType type,
                                            std::string_view query) const {
  Result<std::vector<std::string>> lexemes = std::vector<std::string>();
  switch (type) {
    case TsqueryType::kUnspecified:
      return Fail(TypeRequired());
    case TsqueryType::kSpelling:
      lexemes = spellingLexemes(storageScrambler_, query);
      break;
    case TsqueryType::kWords:
      lexemes = wordLexemes(storageScrambler_, *stemmer_, query);
      break;
    default:
      return Fail(UnknownType(type));
  }
  if (!lexemes) return Fail(lexemes.error());
  return TsqueryResult{TsqueryText(*lexemes, type == TsqueryType::kSpelling)};
}

Result<std::string> Service::decryptPathsForSearch(
    const CallContext& ctx, std::string_view payload,
    std::span<const std::string> paths) const {
  if (paths.empty()) return std::string(payload);
  spans::ScopedSpan span = spans::Start(ctx);
  OpenFailures failures(*this, span.context(), OpenFailures::Outcome::kKept);
  auto open = [&](std::string_view value) -> Result<std::string> {
    return openValue(value, *storageKeys_, failures);
  };
  return json::TransformPaths(payload, paths, open);
}

Result<std::optional<SearchResultItem>> Service::prepareSearchResult(
    const CallContext& ctx, std::string_view query,
    std::span<const std::string> stems, const EncryptedMessage& message) const {
  if (message.Data.empty()) return std::nullopt;
  Result<std::string> payload =
      decryptPathsForSearch(ctx, message.Data, message.JSONPaths);
  if (!payload) return std::nullopt;
  const std::string_view top =
      std::string_view(*payload).substr(json::SkipBlanks(*payload, 0));
  const std::optional<std::string_view> content =
      json::FindMember(top, "formatted_content");
  if (!content) return std::nullopt;
  std::string plain = json::ExtractPlainTextFromFormattedContent(*content);
  if (plain.empty()) return std::nullopt;

  SearchSnippet snippet{std::move(plain), {}};
  if (!query.empty()) {
    Result<SearchSnippet> built =
        buildSearchSnippet(ctx, snippet.text, query, stems);
    if (!built) return Fail(built.error());
    snippet = std::move(*built);
  }
  Result<std::string> sealed = storageScrambler_.EncryptAndEncode(snippet.text);
  if (!sealed) return std::nullopt;
  SearchResultItem item{.MessageID = message.ID, .Snippet = std::move(*sealed)};
  item.Highlights.reserve(snippet.highlights.size());
  for (const Highlight& h : snippet.highlights) {
    item.Highlights.push_back(FormatHighlight(h));
  }
  return item;
}

Result<std::vector<SearchResultItem>> Service::PrepareSearchResults(
    const CallContext& ctx, std::string_view query,
    std::span<const EncryptedMessage> messages) const {
  spans::ScopedSpan span = spans::Start(ctx);
  const std::vector<std::string> stems = stemmer_->Tokens(query);
  // A blank query highlights nothing; one of stop words or punctuation
  // only finds nothing.
  const bool blank = textsearch::TrimWhiteSpace(query).empty();
  if (!blank && stems.empty()) return std::vector<SearchResultItem>();

  std::vector<SearchResultItem> items;
  for (const EncryptedMessage& message : messages) {
    if (Status st = span.context().Err(); !st) return Fail(st.error());
    Result<std::optional<SearchResultItem>> item = prepareSearchResult(
        span.context(), blank ? std::string_view() : query, stems, message);
    if (!item) return Fail(item.error());
    if (*item) items.push_back(std::move(**item));
  }
  return items;
}

}  // namespace cryptoengine::service
