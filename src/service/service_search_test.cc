/*
 * Checks the search side of the service: hashed tokens, SPELLING and WORDS tsvectors and
 * tsqueries, and the snippets and highlights made for hits. The fixture pairs a service with its
 * own Scrambler built from the same seed letter, so payloads sealed by a test open inside the
 * service, and lexemes computed by a test can be compared with the service's output as strings.
 * The two tests that read warnings build their own service around a capturing logger.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "service/test_client.h"

namespace cryptoengine::service {
namespace {

using testing::NewService;
using testing::StorageScrambler;

constexpr TsqueryType kSpelling = TsqueryType::kSpelling;
constexpr TsqueryType kWords = TsqueryType::kWords;

// Splits at every `separator`.
std::vector<std::string> Split(std::string_view text, std::string_view sep) {
  // `sep` must not be empty, or find() would return `start` each time and the loop would not
  // advance. On the last part `end` is npos and `end - start` a huge count, which substr() cuts to
  // what is left. A separator at the very end adds an empty part.
  std::vector<std::string> parts;
  if (text.empty()) return parts;
  for (size_t start = 0;;) {
    const size_t end = text.find(sep, start);
    parts.emplace_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return parts;
    start = end + sep.size();
  }
}

class SearchTest : public ::testing::Test {
 protected:
  // The seed letter must match that of storage_ below, or nothing sealed by a test would open in
  // the service. As a token, the stub text becomes the stem "stub", without the brackets.
  std::unique_ptr<Service> service_ = NewService('s', "[stub]");
  std::unique_ptr<crypto::Scrambler> storage_ = StorageScrambler('s');
  const std::shared_ptr<const Stemmer> stemmer_ = testing::TestStemmer();
  const CallContext ctx_;

  std::string Seal(std::string_view text) {
    return *storage_->EncryptAndEncode(text);
  }
  // The deterministic lexeme of one token.
  std::string E(std::string_view token) {
    // The result is dereferenced unchecked, so pass a token that the stemmer keeps. A stem works
    // too: E("кошк") equals the lexeme the service makes from "кошки".
    return *storage_->EncryptAndEncodeDeterministic(
        *stemmer_->NormalizeToken(token).value());
  }
  std::string H(std::string_view stem) {
    return *storage_->HashAndEncode(stem);
  }
  // {"text": <sealed text>}
  std::string Payload(std::string_view text) {
    return R"({"text":")" + Seal(text) + R"("})";
  }
  std::string Tsvector(TsqueryType type, std::string_view text) {
    const std::vector<std::string> paths = {"text"};
    auto got = service_->BuildTsvector(ctx_, type, Payload(text), paths);
    EXPECT_TRUE(got.has_value()) << got.error().message();
    return got ? got->Tsvector : "";
  }
  std::string Tsquery(TsqueryType type, std::string_view query) {
    auto got = service_->BuildTsquery(ctx_, type, query);
    EXPECT_TRUE(got.has_value()) << got.error().message();
    return got ? got->Tsquery : "";
  }
};

TEST_F(SearchTest, TokenizeQueryHashesStemsAsTheyAre) {
  const std::string long_word = "абвгд" + std::string(40, 'x');  // > 35
  struct Case {
    std::string query;
    std::vector<std::string> want;
  };
  // Three forms of one word give three equal hashes, as repeats are kept, and ё is folded to е
  // before hashing: "ёлка" becomes "елк".
  const Case cases[] = {
      {"", {}},
      {"и в на", {}},  // stop words only
      {"кошки Кошки КОШКИ", {H("кошк"), H("кошк"), H("кошк")}},
      {"ёлка", {H("елк")}},
      {long_word, {H(long_word)}},  // no normalisation, no length limit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto got = service_->TokenizeQuery(ctx_, c.query);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }
}

TEST_F(SearchTest, TokenizeContentOpensPathsThenHashes) {
  // a is sealed, b is plain text, and c has the shape of a sealed value (44 base64 characters) but
  // does not open under the storage key.
  const std::string sealed = R"({"a":")" + Seal("Мама мыла") +
                             R"(","b":"раму","c":")" + std::string(44, 'A') +
                             R"("})";
  struct Case {
    const char* name;
    std::string data;
    std::vector<std::string> paths;
    std::vector<std::string> want;
    int64_t stubbed = 0;  // values replaced by the stub text
  };
  // The tokens follow the order of `paths`: both stems of a come before the one from b. Empty data
  // succeeds with no tokens even though a path is named.
  const Case cases[] = {
      {"empty data", "", {"a"}, {}},
      {"no paths", sealed, {}, {}},
      {"sealed and plain", sealed, {"a", "b"}, {H("мам"), H("мыл"), H("рам")}},
      // A value that does not open becomes the stub text.
      {"stub", sealed, {"c"}, {H("stub")}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = service_->TokenizeContent(ctx_, c.data, c.paths);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->Tokens, c.want);
    EXPECT_EQ(got->StubSubstitutions, c.stubbed);
  }
}

TEST_F(SearchTest, SpellingTsvectorPositionsTheFirst30Characters) {
  // 4 + 6 letters give ten entries; spaces are dropped and take no position. в comes second and
  // tenth and keeps two entries instead of one with two positions.
  const std::string got = Tsvector(kSpelling, "  Иван Петров ");
  const std::vector<std::string> entries = Split(got, " ");
  ASSERT_EQ(entries.size(), 10u) << got;
  // Weight A marks the first letter alone. The SPELLING tsquery asks for its first letter with
  // that weight, which ties a match to the start of the text.
  EXPECT_EQ(entries[0], "'" + E("и") + "':1A");
  EXPECT_EQ(entries[1], "'" + E("в") + "':2");
  EXPECT_EQ(entries[9], "'" + E("в") + "':10");
  for (size_t i = 1; i < entries.size(); ++i) {
    EXPECT_TRUE(entries[i].ends_with("':" + std::to_string(i + 1)));
  }

  // 40 letters with punctuation between them: only the first 30 count.
  std::string long_text;
  // The letters wrap after z, so number 30 (i = 29) is 'a' + 29 % 26 = 'd'. Were the commas and
  // spaces counted, 30 characters would hold only ten letters.
  for (int i = 0; i < 40; ++i) long_text += std::string(1, 'a' + i % 26) + ", ";
  const std::vector<std::string> long_entries =
      Split(Tsvector(kSpelling, long_text), " ");
  ASSERT_EQ(long_entries.size(), 30u);
  EXPECT_EQ(long_entries[29], "'" + E("d") + "':30");  // the 30th letter
}

TEST_F(SearchTest, WordsTsvectorListsStemsInTextOrder) {
  // Repeats stay in the list and WORDS entries have no positions, so only the order of the entries
  // reflects the order of the text.
  EXPECT_EQ(Tsvector(kWords, "Кошки, кошки спят"),
            "'" + E("кошк") + "' '" + E("кошк") + "' '" + E("спят") + "'");
  // A stem longer than 35 characters is left out.
  EXPECT_EQ(Tsvector(kWords, std::string(36, 'q') + " дом"),
            "'" + E("дом") + "'");
}

TEST_F(SearchTest, ArtefactsOfEquivalentTexts) {
  struct Case {
    const char* a;
    const char* b;
    bool same_spelling;
    bool same_words;
  };
  // Artefacts can be compared as strings because lexemes are sealed deterministically. "зелёный"
  // and "зеленый" part ways by type: the stemmer folds ё, while the SPELLING chain keeps it as a
  // letter of its own.
  const Case cases[] = {
      {"Зелёный Лес", "зелёный лес", true, true},
      {"зелёный", "зеленый", false, true},  // ё kept by the character chain
      {"!!! ...", "?", true, true},         // punctuation: the empty text
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a);
    EXPECT_EQ(Tsvector(kSpelling, c.a) == Tsvector(kSpelling, c.b),
              c.same_spelling);
    EXPECT_EQ(Tsvector(kWords, c.a) == Tsvector(kWords, c.b), c.same_words);
  }
  // The comparisons above would also pass if both sides were the same non-empty string, so the
  // empty result is pinned here.
  EXPECT_EQ(Tsvector(kSpelling, "!!! ..."), "");
  EXPECT_EQ(Tsvector(kWords, "!!! ..."), "");
}

TEST_F(SearchTest, TsqueryShapes) {
  struct Case {
    TsqueryType type;
    std::string query;
    std::string want;
  };
  // SPELLING joins the letters with <->, PostgreSQL's "directly followed by", and gives the first
  // one :*A, a prefix match limited to weight A. Case, spaces and punctuation are dropped, so " A
  // b!" reads like "ab". WORDS joins stems with &, and a query left without lexemes gives the
  // empty string, not an error.
  const Case cases[] = {
      {kSpelling, "ab", "'" + E("a") + "':*A<-> '" + E("b") + "'"},
      {kSpelling, " A b!", "'" + E("a") + "':*A<-> '" + E("b") + "'"},
      {kSpelling, "...", ""},
      {kWords, "кошки спят", "'" + E("кошк") + "' & '" + E("спят") + "'"},
      {kWords, "и в на", ""},
      {kWords, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(Tsquery(c.type, c.query), c.want);
  }
  // A SPELLING query's lexemes are those at the start of the tsvector.
  EXPECT_TRUE(Tsvector(kSpelling, "abc")
                  .starts_with("'" + E("a") + "':1A '" + E("b") + "':2"));
}

// A call that is cancelled or past its deadline stops where the payload's
// text is read and fails with the context's error.
TEST_F(SearchTest, DoneContextStopsTextExtraction) {
  std::stop_source cancelled;
  cancelled.request_stop();
  // A deadline of now() is reached by the time the service looks at it, so the test does not have
  // to wait.
  struct Case {
    const char* name;
    CallContext ctx;
    std::string want;
  } cases[] = {
      {"cancelled", CallContext().WithStopToken(cancelled.get_token()),
       "context canceled"},
      {"deadline passed", CallContext().WithDeadline(CallContext::Clock::now()),
       "context deadline exceeded"},
  };
  const std::vector<std::string> paths = {"text"};
  const std::string data = Payload("кошки спят");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tokens = service_->TokenizeContent(c.ctx, data, paths);
    ASSERT_FALSE(tokens.has_value());
    EXPECT_EQ(tokens.error().message(), c.want);
    auto tsvector = service_->BuildTsvector(c.ctx, kWords, data, paths);
    ASSERT_FALSE(tsvector.has_value());
    EXPECT_EQ(tsvector.error().message(), c.want);
  }
}

// The token pipelines look at the context as they go, whatever the text:
// a call that is already done stops before its first token.
TEST_F(SearchTest, DoneContextStopsTheTokenPipelines) {
  std::stop_source stop;
  stop.request_stop();
  const CallContext done = CallContext().WithStopToken(stop.get_token());
  const std::string query = "кошки спят";
  std::vector<std::pair<const char*, Status>> calls;
  // The three calls return different types. Reducing each to a Status with its error lets one loop
  // check them.
  auto status = [](const auto& result) -> Status {
    if (!result) return Fail(result.error());
    return {};
  };
  calls.emplace_back("TokenizeQuery",
                     status(service_->TokenizeQuery(done, query)));
  calls.emplace_back("BuildTsquery",
                     status(service_->BuildTsquery(done, kWords, query)));
  // With an empty hit list the error can come from handling the query, but not from opening a
  // payload.
  calls.emplace_back("PrepareSearchResults",
                     status(service_->PrepareSearchResults(done, query, {})));
  for (const auto& [name, st] : calls) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "context canceled");
  }
}

// Hashed tokens are 44 bytes each: 762,600 of them fit in 32 MiB, one more
// does not, and a call asking for more fails early with a text naming the
// bound. A tsquery of many short words is refused the same way.
TEST_F(SearchTest, ArtefactsAreBoundedPerCall) {
  const std::string want = "search artefacts exceed 33554432 bytes";
  auto repeat = [](std::string_view s, size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  // 33,554,432 / 44 rounds down to 762,600, which takes 33,554,400 bytes and leaves 32, too few
  // for another hash. repeat("1 ", n) gives n tokens, one for each digit.
  const size_t fit = kMaxSearchArtefactBytes / 44;
  auto fits = service_->TokenizeQuery(ctx_, repeat("1 ", fit));
  ASSERT_TRUE(fits.has_value()) << fits.error().message();
  EXPECT_EQ(fits->size(), fit);

  auto over = service_->TokenizeQuery(ctx_, repeat("1 ", fit + 1));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), want);
  EXPECT_TRUE(over.error().Is(ErrKind::kLimitExceeded));

  // The word count that passed as hashes is too much here, where quotes and " & " take up room
  // beside the lexemes.
  auto tsquery = service_->BuildTsquery(ctx_, kWords, repeat("1 ", fit));
  ASSERT_FALSE(tsquery.has_value());
  EXPECT_EQ(tsquery.error().message(), want);
  EXPECT_TRUE(tsquery.error().Is(ErrKind::kLimitExceeded));
}

TEST_F(SearchTest, TypeFailures) {
  const std::vector<std::string> paths = {"text"};
  const std::string data = Payload("слово");
  struct Case {
    int type;
    bool tsvector;
    std::string data;
    std::string want;  // "" = success with the empty text
  };
  const std::string required =
      "tsquery type must be specified (SPELLING or WORDS)";
  const Case cases[] = {
      {0, true, "", ""},  // empty data wins over the type
      {7, true, "", ""},
      {0, true, data, required},
      {7, true, data, "unknown tsquery type: 7"},
      {-1, true, data, "unknown tsquery type: -1"},
      {0, false, "", required},
      {7, false, "", "unknown tsquery type: 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + (c.tsvector ? " v" : " q") +
                 std::to_string(c.data.size()));
    const auto type = static_cast<TsqueryType>(c.type);
    std::string error;
    if (c.tsvector) {
      auto got = service_->BuildTsvector(ctx_, type, c.data, paths);
      if (!got)
        error = got.error().message();
      else
        EXPECT_EQ(got->Tsvector, "");
    } else {
      // The query is a fixed word and c.data is not used, so the type is the one thing wrong with
      // the call.
      auto got = service_->BuildTsquery(ctx_, type, "слово");
      if (!got) error = got.error().message();
    }
    EXPECT_EQ(error, c.want);
  }
}

// A payload whose "formatted_content" holds `text` in one text element,
// sealed as a whole value at the path "formatted_content.elements.0.text".
EncryptedMessage Message(std::string id, std::string_view text,
                         const crypto::Scrambler& storage) {
  return {std::move(id),
          R"({"formatted_content":{"elements":[{"type":"text","text":")" +
              *storage.EncryptAndEncode(text) + R"("}]}})",
          {"formatted_content.elements.0.text"}};
}

TEST_F(SearchTest, PrepareSearchResultsKeepsOrderAndSkipsEmptyHits) {
  // The eight payloads without usable text stand between the two hits, so one result checks both
  // that they are skipped and that the hits keep their order. Even the cut-off JSON is skipped
  // without failing the call.
  const std::vector<EncryptedMessage> messages = {
      Message("1", "Мои кошки спят", *storage_),
      {"empty", "", {}},
      {"no content", R"({"text":"кошки"})", {}},
      {"no text", R"({"formatted_content":{"elements":[]}})", {}},
      {"string", R"({"formatted_content":"{\"elements\":[]}"})", {}},
      {"array", R"({"formatted_content":[1]})", {}},
      {"null", R"({"formatted_content":null})", {}},
      {"number", R"({"formatted_content":5})", {}},
      {"malformed", R"({"formatted_content":{"elements":[{"type)", {}},
      Message("2", "Кошка", *storage_),
  };
  auto got = service_->PrepareSearchResults(ctx_, "кошки", messages);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].MessageID, "1");
  // Offsets count characters, with the end exclusive: "Мои " takes 0 to 3 and "кошки" 4 to 8,
  // hence 4:9. UTF-8 bytes would give 7:17.
  EXPECT_EQ((*got)[0].Highlights, (std::vector<std::string>{"4:9"}));
  EXPECT_EQ(*storage_->DecodeAndDecrypt((*got)[0].Snippet), "Мои кошки спят");
  EXPECT_EQ((*got)[1].MessageID, "2");
  // Кошка is another form of the word. Only the four letters it shares with the query, "кошк", are
  // highlighted, where the exact "кошки" above was covered whole.
  EXPECT_EQ((*got)[1].Highlights, (std::vector<std::string>{"0:4"}));

  // A blank query: whole texts, no highlights. Stop words only: nothing.
  for (const char* query : {"", " \t"}) {
    auto blank = service_->PrepareSearchResults(ctx_, query, messages);
    ASSERT_TRUE(blank.has_value());
    ASSERT_EQ(blank->size(), 2u);
    EXPECT_TRUE((*blank)[0].Highlights.empty());
    EXPECT_EQ(*storage_->DecodeAndDecrypt((*blank)[1].Snippet), "Кошка");
  }
  auto stop = service_->PrepareSearchResults(ctx_, "и в, на!", messages);
  ASSERT_TRUE(stop.has_value());
  EXPECT_TRUE(stop->empty());
}

TEST_F(SearchTest, PrepareSearchResultsCutsLongTexts) {
  // hello starts at 30 + 1 + 9 = 40, far enough in for the front to be cut. The cut falls after
  // the space, not amid the x's.
  const std::string text =
      std::string(30, 'x') + " " + std::string(9, 'y') + "hello tail";
  const std::vector<EncryptedMessage> messages = {
      Message("1", text, *storage_)};
  auto got = service_->PrepareSearchResults(ctx_, "hello", messages);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(*storage_->DecodeAndDecrypt((*got)[0].Snippet),
            "..." + std::string(9, 'y') + "hello tail");
  // Highlights refer to the snippet, not the full text, and the leading dots count: 3 + 9 = 12,
  // and 12 + 5 = 17.
  EXPECT_EQ((*got)[0].Highlights, (std::vector<std::string>{"12:17"}));
}

// A value that looks sealed but does not open stays in place (and is then
// read like any text), with a warning; the first 10 are logged one by one.
TEST_F(SearchTest, PrepareSearchResultsKeepsValuesThatDoNotOpen) {
  auto lines = std::make_shared<std::vector<std::string>>();
  const observability::SugaredLogger logger = testing::CapturingLogger(lines);
  // Built with the same 's' secret as storage_, which has to open the snippet this service seals.
  auto service = Service::New(logger, testing::Secret('s'),
                              testing::TestStemmer(), "[stub]");
  ASSERT_TRUE(service.has_value());

  const std::string unopenable = "QUFB" + std::string(40, 'A');
  std::string elements;
  for (int i = 0; i < 12; ++i) {
    elements += R"({"type":"text","text":")" + unopenable + R"("},)";
  }
  const std::vector<EncryptedMessage> messages = {
      {"1",
       R"({"formatted_content":{"elements":[)" + elements +
           R"({"type":"text","text":"plain words"}]}})",
       {"formatted_content.elements.#.text"}}};
  auto got = (*service)->PrepareSearchResults(CallContext(), "plain", messages);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 1u);
  // Element texts are joined with nothing between them: 12 * 44 + 11 = 539 characters. "plain"
  // starts at 528, and the expected cut at 539 - 11 - 23 + 1 = 506 leaves 22 characters before it,
  // inside the last unopened value.
  std::string want_text;
  for (int i = 0; i < 12; ++i) want_text += unopenable;
  want_text += "plain words";
  EXPECT_EQ(*storage_->DecodeAndDecrypt((*got)[0].Snippet),
            "..." + want_text.substr(want_text.size() - 11 - 23 + 1));
  const auto each = testing::LinesWith(
      *lines, R"("msg":"search decrypt failed, keeping original value")");
  ASSERT_EQ(each.size(), 10u);
  EXPECT_NE(each[0].find(R"("error":)"), std::string::npos) << each[0];
  // 12 failures less the 10 logged singly leave 2, reported by one closing line.
  const auto rest = testing::LinesWith(*lines, R"("count":2)");
  EXPECT_EQ(rest.size(), 1u);
}

// The cap on warnings holds for the call, not for each hit's walk: twenty
// hits with one value each that does not open give ten lines and a count.
TEST_F(SearchTest, PrepareSearchResultsCapsWarningsPerCall) {
  auto lines = std::make_shared<std::vector<std::string>>();
  auto service =
      Service::New(testing::CapturingLogger(lines), testing::Secret('s'),
                   testing::TestStemmer(), "[stub]");
  ASSERT_TRUE(service.has_value());
  const std::string unopenable = "QUFB" + std::string(40, 'A');
  // Twenty copies of one hit with a single bad value each: a cap kept per hit would not be reached
  // and would log twenty lines.
  const std::vector<EncryptedMessage> messages(
      20, {"1",
           R"({"formatted_content":{"elements":[{"type":"text","text":")" +
               unopenable + R"("}]}})",
           {"formatted_content.elements.0.text"}});
  auto got = (*service)->PrepareSearchResults(CallContext(), "", messages);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), 20u);
  // Ten single warnings and one closing line, which shares their opening words and counts the
  // other ten.
  EXPECT_EQ(testing::LinesWith(*lines, "search decrypt failed").size(), 11u);
  EXPECT_EQ(testing::LinesWith(*lines, R"("count":10)").size(), 1u);
}

}  // namespace
}  // namespace cryptoengine::service
