// Search operations: hashed token lists, PostgreSQL tsvector / tsquery text
// of deterministically sealed tokens, and sealed snippets of search hits.
// The builders of one type share their token pipeline, so a tsquery matches
// the tsvector of a text exactly when their tokens meet.
#include <fmt/format.h>

#include "json/path_transformer.h"
#include "json/text_extract.h"
#include "json/value_reader.h"
#include "observability/spans.h"
#include "service/errors.h"
#include "service/open_failures.h"
#include "service/search_text.h"
#include "service/service.h"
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

// Answers type values outside the enumeration, which reach lexemeText because the builders turn
// away only kUnspecified before it.
Error UnknownType(TsqueryType type) {
  return Error(
      fmt::format("unknown tsquery type: {}", static_cast<int32_t>(type)));
}

// The hashed stems of `text`, in order and with repeats.
Result<std::vector<std::string>> hashTokens(const CallContext& ctx,
                                            const Scrambler& scrambler,
                                            const Stemmer& stemmer,
                                            std::string_view text) {
  std::vector<std::string> hashed;
  // Sum of the encoded hash lengths only. It is checked before the hash is stored, and going over
  // fails the whole call, so a caller never gets a shortened list.
  size_t bytes = 0;
  Status st =
      stemmer.ForEachToken(ctx, text, [&](std::string_view token) -> Status {
        Result<std::string> hash = scrambler.HashAndEncode(token);
        if (!hash) return Wrap("hashing token", hash.error());
        bytes += hash->size();
        if (bytes > kMaxSearchArtefactBytes) {
          return Fail(ErrSearchArtefactsTooLarge());
        }
        hashed.push_back(std::move(*hash));
        return {};
      });
  if (!st) return Fail(st.error());
  return hashed;
}

// The text of a tsvector or tsquery, written one sealed lexeme at a time:
//   SPELLING tsvector  'E1':1A 'E2':2 'E3':3
//   WORDS tsvector     'E1' 'E2' 'E3'
//   SPELLING tsquery   'E1':*A<-> 'E2'<-> 'E3'
//   WORDS tsquery      'E1' & 'E2' & 'E3'
class LexemeText {
 public:
  enum class Form { kTsvector, kTsquery };

  LexemeText(Form form, bool spelling) : form_(form), spelling_(spelling) {}

  // Appends the entry of `lexeme`. Fails, keeping what it has, when the text
  // would grow past kMaxSearchArtefactBytes.
  Status Add(std::string_view lexeme) {
    // The length to return to if the entry does not fit: separator, quotes and suffix are written
    // first and measured together.
    const size_t before = text_.size();
    ++count_;
    if (count_ > 1) text_ += separator();
    // The lexeme is not escaped, so it must hold no quote or backslash.
    text_ += '\'';
    text_ += lexeme;
    text_ += '\'';
    // In PostgreSQL a position lets `<->` test for neighbours, and here weight A marks the first
    // entry. For entries x, y, z the vector is 'x':1A 'y':2 'z':3; the query 'x':*A<-> 'y' matches
    // it, while 'y':*A<-> 'z' does not, since y lacks the weight. Positions come from count_, so a
    // token left out by NormalizeToken leaves no gap that would break the phrase.
    if (spelling_ && form_ == Form::kTsvector) {
      fmt::format_to(std::back_inserter(text_), ":{}", count_);
      if (count_ == 1) text_ += 'A';
    } else if (spelling_ && count_ == 1) {
      text_ += ":*A";
    }
    // Exactly kMaxSearchArtefactBytes still fits. count_ goes back with the text, so that the
    // numbering stays right for a later entry.
    if (text_.size() > kMaxSearchArtefactBytes) {
      text_.resize(before);
      --count_;
      return Fail(ErrSearchArtefactsTooLarge());
    }
    return {};
  }

  std::string Take() && { return std::move(text_); }

 private:
  // `<->` asks for the next position and so keeps the order of the characters; `&` asks for every
  // word, in any order.
  std::string_view separator() const {
    if (form_ == Form::kTsvector) return " ";
    return spelling_ ? "<-> " : " & ";
  }

  const Form form_;
  const bool spelling_;
  size_t count_ = 0;
  std::string text_;
};

// Normalises and seals `token` into `out`; a token that NormalizeToken
// rejects is left out.
Status addSealedToken(const Scrambler& scrambler, const Stemmer& stemmer,
                      std::string_view token, LexemeText& out) {
  // An error and a rejected token are told apart here: a failed Result fails the build, an empty
  // optional skips the token with success.
  Result<std::optional<std::string>> normalized =
      stemmer.NormalizeToken(token);
  if (!normalized) return Fail(normalized.error());
  if (!*normalized) return {};
  // Sealing must be deterministic because PostgreSQL compares lexemes as they are: the same token
  // has to give the same text in a tsvector and in a later tsquery.
  Result<std::string> lexeme =
      scrambler.EncryptAndEncodeDeterministic(**normalized);
  if (!lexeme) return Wrap("encrypting token", lexeme.error());
  return out.Add(*lexeme);
}

// The tsvector or tsquery text of `text` of the given type: for SPELLING the
// first characters of the trimmed lower-cased text, for WORDS its stems.
Result<std::string> lexemeText(const CallContext& ctx,
                               const Scrambler& scrambler,
                               const Stemmer& stemmer, TsqueryType type,
                               LexemeText::Form form, std::string_view text) {
  LexemeText out(form, type == TsqueryType::kSpelling);
  Status st;
  switch (type) {
    case TsqueryType::kSpelling: {
      std::string lower;
      // Trimmed before the limit is applied, so that leading blanks do not use up any of the 30
      // places.
      textsearch::AppendLowerCase(textsearch::TrimWhiteSpace(text), lower);
      for (const std::string& c :
           spellToCharsFullTextSearch(lower, kSpellingLimit)) {
        // This break leaves only the loop; the error stays in `st` and is returned after the
        // switch.
        if (st = addSealedToken(scrambler, stemmer, c, out); !st) break;
      }
      break;
    }
    case TsqueryType::kWords:
      st = stemmer.ForEachToken(ctx, text, [&](std::string_view token) {
        return addSealedToken(scrambler, stemmer, token, out);
      });
      break;
    default:
      return Fail(UnknownType(type));
  }
  if (!st) return Fail(st.error());
  return std::move(out).Take();
}

}  // namespace

// Shares hashTokens and the scrambler with TokenizeContent, so that the hashes of a query can be
// looked up among those of stored content.
Result<std::vector<std::string>> Service::TokenizeQuery(
    const CallContext& ctx, std::string_view query) const {
  return hashTokens(ctx, storageScrambler_, *stemmer_, query);
}

Result<TokenizeContentResult> Service::TokenizeContent(
    const CallContext& ctx, std::string_view data,
    std::span<const std::string> paths) const {
  spans::ScopedSpan span = spans::Start(ctx);
  if (data.empty()) return TokenizeContentResult{};
  OpenFailures failures(*this, span.context());
  Result<std::string> plain =
      decryptPaths(span.context(), data, paths, failures);
  if (!plain) return Wrap("decrypting paths", plain.error());
  Result<std::string> text = json::ExtractText(span.context(), *plain, paths);
  if (!text) return Fail(text.error());
  // Read after decryptPaths, which records the failures, and set before the empty-text return, so
  // the count is reported even when there is nothing to index.
  TokenizeContentResult result{.StubSubstitutions = failures.count()};
  if (text->empty()) return result;
  Result<std::vector<std::string>> tokens =
      hashTokens(span.context(), storageScrambler_, *stemmer_, *text);
  if (!tokens) return Fail(tokens.error());
  result.Tokens = std::move(*tokens);
  return result;
}

Result<TsvectorResult> Service::BuildTsvector(
    const CallContext& ctx, TsqueryType type, std::string_view data,
    std::span<const std::string> paths) const {
  spans::ScopedSpan span =
      spans::Start(ctx, {{"query_type", static_cast<int32_t>(type)}});
  // Empty data comes first: it succeeds with an empty result even when the type is unspecified.
  // BuildTsquery has no such exit and checks the type for an empty query too.
  if (data.empty()) return TsvectorResult{};
  if (type == TsqueryType::kUnspecified) return Fail(TypeRequired());
  OpenFailures failures(*this, span.context());
  Result<std::string> plain =
      decryptPaths(span.context(), data, paths, failures);
  if (!plain) return Wrap("decrypting paths", plain.error());
  Result<std::string> text = json::ExtractText(span.context(), *plain, paths);
  if (!text) return Fail(text.error());
  TsvectorResult result{.StubSubstitutions = failures.count()};
  if (text->empty()) return result;
  Result<std::string> tsvector =
      lexemeText(span.context(), storageScrambler_, *stemmer_, type,
                 LexemeText::Form::kTsvector, *text);
  if (!tsvector) return Fail(tsvector.error());
  result.Tsvector = std::move(*tsvector);
  return result;
}

Result<TsqueryResult> Service::BuildTsquery(const CallContext& ctx,
                                            TsqueryType type,
                                            std::string_view query) const {
  if (type == TsqueryType::kUnspecified) return Fail(TypeRequired());
  Result<std::string> text = lexemeText(ctx, storageScrambler_, *stemmer_, type,
                                        LexemeText::Form::kTsquery, query);
  if (!text) return Fail(text.error());
  return TsqueryResult{std::move(*text)};
}

Result<std::string> Service::decryptPathsForSearch(
    const CallContext& ctx, std::string_view payload,
    std::span<const std::string> paths, OpenFailures& failures) const {
  if (paths.empty()) return std::string(payload);
  spans::ScopedSpan span = spans::Start(ctx);
  auto open = [&](std::string_view value) -> Result<std::string> {
    return openValue(value, *storageKeys_, failures);
  };
  return json::TransformPaths(payload, paths, open);
}

// Separates two outcomes: an empty optional drops this message and lets the search go on, an error
// ends the whole search. Only a failing buildSearchSnippet gives an error; a payload that cannot
// be transformed, a missing formatted_content, empty text or failed sealing merely drop the
// message.
Result<std::optional<SearchResultItem>> Service::prepareSearchResult(
    const CallContext& ctx, std::string_view query,
    std::span<const std::string> stems, const EncryptedMessage& message,
    OpenFailures& failures) const {
  if (message.Data.empty()) return std::nullopt;
  Result<std::string> payload =
      decryptPathsForSearch(ctx, message.Data, message.JSONPaths, failures);
  if (!payload) return std::nullopt;
  // `top` and `content` are views into *payload, which has to stay alive and unchanged until
  // `plain` is extracted.
  const std::string_view top =
      std::string_view(*payload).substr(json::SkipBlanks(*payload, 0));
  const std::optional<std::string_view> content =
      json::FindMember(top, "formatted_content");
  if (!content) return std::nullopt;
  std::string plain = json::ExtractPlainTextFromFormattedContent(*content);
  if (plain.empty()) return std::nullopt;

  SearchSnippet snippet{std::move(plain), {}};
  // An empty query keeps the full text as the snippet, with no highlights.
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
  // Computed once and shared by all messages; copied, since they are needed after the callback has
  // returned.
  std::vector<std::string> stems;
  Status tokenized =
      stemmer_->ForEachToken(span.context(), query, [&](std::string_view stem) {
        stems.emplace_back(stem);
        return Status();
      });
  if (!tokenized) return Fail(tokenized.error());
  // A blank query highlights nothing; one of stop words or punctuation
  // only finds nothing.
  const bool blank = textsearch::TrimWhiteSpace(query).empty();
  if (!blank && stems.empty()) return std::vector<SearchResultItem>();

  std::vector<SearchResultItem> items;
  OpenFailures failures(*this, span.context(), OpenFailures::Outcome::kKept);
  for (const EncryptedMessage& message : messages) {
    // Checked once per message, so a cancelled call or a passed deadline stops the loop; the items
    // gathered so far are dropped.
    if (Status st = span.context().Err(); !st) return Fail(st.error());
    // prepareSearchResult tests query.empty(), so a query of blanks only, such as two spaces, is
    // passed on as an empty one.
    Result<std::optional<SearchResultItem>> item =
        prepareSearchResult(span.context(), blank ? std::string_view() : query,
                            stems, message, failures);
    if (!item) return Fail(item.error());
    // The order follows `messages`, but dropped ones leave no placeholder, so results are tied to
    // their messages by MessageID and not by index.
    if (*item) items.push_back(std::move(**item));
  }
  return items;
}

}  // namespace cryptoengine::service
