// Encrypted search end to end: an unmodified PostgreSQL stores the
// service's tsvector text and token lists of sealed messages, finds them
// with its ordinary operators from the service's tsquery text and query
// tokens, and the hits come back from PrepareSearchResults as snippets whose
// highlights point at the query's words. The SQL comes from
// search_postgres.sql, which the README quotes whole.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unicode/unistr.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include "client_crypto.h"
#include "postgres_cluster.h"
#include "proto/grpc/crypto_engine_service.grpc.pb.h"
#include "service_fixture.h"

namespace cryptoengine::testing {
namespace {

namespace pb = qm_crypto_engine;

struct Message {
  int id;
  std::string text;
};

// Russian, Latin and mixed texts; е/ё, case and word forms vary.
const Message kMessages[] = {
    {1, "Мои кошки спят на диване"},
    {2, "Кошка гуляет сама по себе"},
    {3, "Ёлка в лесу зелёная"},
    {4, "Елка стоит в комнате"},
    {5, "Hello World from PostgreSQL"},
    {6, "Встреча с Иваном Петровым в понедельник"},
    {7, "Программисты пишут программы"},
    {8, "Отчёт по project Alpha готов"},
};

// One libpq connection, closed when destroyed.
class Connection {
 public:
  explicit Connection(const std::string& conninfo)
      : conn_(PQconnectdb(conninfo.c_str())) {}
  ~Connection() { PQfinish(conn_); }
  bool ok() const { return PQstatus(conn_) == CONNECTION_OK; }
  std::string error() const { return PQerrorMessage(conn_); }

  // Runs `sql` with text parameters; the first column of each row.
  std::vector<std::string> Exec(const std::string& sql,
                                const std::vector<std::string>& params = {}) {
    std::vector<const char*> values;
    for (const std::string& p : params) values.push_back(p.c_str());
    PGresult* res =
        PQexecParams(conn_, sql.c_str(), static_cast<int>(values.size()),
                     nullptr, values.data(), nullptr, nullptr, 0);
    std::vector<std::string> rows;
    const ExecStatusType status = PQresultStatus(res);
    EXPECT_TRUE(status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)
        << sql << ": " << PQresultErrorMessage(res);
    if (status == PGRES_TUPLES_OK) {
      for (int r = 0; r < PQntuples(res); ++r) {
        rows.emplace_back(PQgetvalue(res, r, 0));
      }
    }
    PQclear(res);
    return rows;
  }

 private:
  PGconn* conn_;
};

// {"formatted_content":{"elements":[{"type":"text","text":<sealed>}]}}
std::string Payload(const std::string& storage_key, const std::string& text) {
  return R"({"formatted_content":{"elements":[{"type":"text","text":")" +
         Base64(Seal(storage_key, text)) + R"("}]}})";
}
constexpr char kTextPath[] = "formatted_content.elements.0.text";

// A text[] literal of base64 tokens (no quoting needed).
std::string ArrayLiteral(
    const google::protobuf::RepeatedPtrField<std::string>& items) {
  std::string out = "{";
  for (const std::string& item : items) {
    if (out.size() > 1) out += ',';
    out += item;
  }
  return out + "}";
}

std::set<int> Ids(const std::vector<std::string>& rows) {
  std::set<int> ids;
  for (const std::string& row : rows) ids.insert(std::stoi(row));
  return ids;
}

std::string Lower(const icu::UnicodeString& s) {
  std::string out;
  icu::UnicodeString(s).toLower().toUTF8String(out);
  return out;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// The statements of search_postgres.sql by their names: each is the text
// after a "-- <name>" line up to the next empty line.
std::map<std::string, std::string> Statements() {
  std::map<std::string, std::string> statements;
  std::istringstream lines(ReadFile(CRYPTO_ENGINE_SEARCH_SQL));
  std::string name;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("-- ")) {
      name = line.substr(3);
    } else if (!line.empty()) {
      statements[name] += line + "\n";
    }
  }
  EXPECT_EQ(statements.size(), 10u);
  return statements;
}

TEST(SearchPostgresSqlTest, ReadmeQuotesTheSqlTheTestRuns) {
  const std::string sql = ReadFile(CRYPTO_ENGINE_SEARCH_SQL);
  ASSERT_FALSE(sql.empty());
  EXPECT_NE(ReadFile(CRYPTO_ENGINE_README).find("```sql\n" + sql + "```\n"),
            std::string::npos)
      << "README.md must quote tests/integration/search_postgres.sql whole";
}

class SearchPostgresTest : public SessionTest {
 protected:
  std::string Tsvector(pb::TsqueryType type, const std::string& data) {
    grpc::ClientContext ctx;
    pb::BuildTsvectorRequest request;
    request.set_type(type);
    request.set_data(data);
    request.add_json_paths(kTextPath);
    pb::BuildTsvectorResponse response;
    const grpc::Status status = stub_->BuildTsvector(&ctx, request, &response);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return response.tsvector();
  }
  std::string Tsquery(pb::TsqueryType type, const std::string& query) {
    grpc::ClientContext ctx;
    pb::BuildTsqueryRequest request;
    request.set_type(type);
    request.set_query(query);
    pb::BuildTsqueryResponse response;
    const grpc::Status status = stub_->BuildTsquery(&ctx, request, &response);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return response.tsquery();
  }
};

TEST_F(SearchPostgresTest, PostgresFindsSealedMessagesWithServiceArtefacts) {
  std::string why;
  std::unique_ptr<PostgresCluster> pg = PostgresCluster::Start(why);
  ASSERT_NE(pg, nullptr) << why;
  Connection db(pg->ConnectionString());
  ASSERT_TRUE(db.ok()) << db.error();

  std::map<std::string, std::string> sql = Statements();
  for (const char* name : {"messages table", "words index", "spelling index",
                           "tokens index"}) {
    db.Exec(sql[name]);
  }
  for (const Message& m : kMessages) {
    const std::string data = Payload(storage_key_, m.text);
    grpc::ClientContext ctx;
    pb::TokenizeContentRequest tokenize;
    tokenize.set_data(data);
    tokenize.add_json_paths(kTextPath);
    pb::TokenizeResponse tokens;
    ASSERT_TRUE(stub_->TokenizeContent(&ctx, tokenize, &tokens).ok());
    ASSERT_GT(tokens.tokens_size(), 0) << m.text;
    db.Exec(
        sql["store a message"],
        {std::to_string(m.id), data, Tsvector(pb::TSQUERY_TYPE_WORDS, data),
         Tsvector(pb::TSQUERY_TYPE_SPELLING, data),
         ArrayLiteral(tokens.tokens())});
  }
  // Make the planner use the GIN indexes, as on a large table.
  db.Exec("SET enable_seqscan = off");

  struct Case {
    pb::TsqueryType type;
    std::string query;
    std::set<int> want;
  };
  const Case cases[] = {
      {pb::TSQUERY_TYPE_WORDS, "кошки", {1, 2}},  // forms meet on one stem
      {pb::TSQUERY_TYPE_WORDS, "КОШКОЙ", {1, 2}},
      {pb::TSQUERY_TYPE_WORDS, "ёлка", {3, 4}},  // е and ё meet
      {pb::TSQUERY_TYPE_WORDS, "елки", {3, 4}},
      {pb::TSQUERY_TYPE_WORDS, "программа", {7}},
      {pb::TSQUERY_TYPE_WORDS, "hello WORLD", {5}},
      {pb::TSQUERY_TYPE_WORDS, "отчет Project", {8}},
      {pb::TSQUERY_TYPE_WORDS, "в на по кошки", {1, 2}},  // stop words drop
      {pb::TSQUERY_TYPE_WORDS, "кошки ёлка", {}},  // every stem is needed
      {pb::TSQUERY_TYPE_WORDS, "жираф", {}},
      {pb::TSQUERY_TYPE_SPELLING, "Мои ко", {1}},  // the text's beginning
      {pb::TSQUERY_TYPE_SPELLING, "кош", {2}},
      {pb::TSQUERY_TYPE_SPELLING, "ёлк", {3}},  // no е/ё folding here
      {pb::TSQUERY_TYPE_SPELLING, "елк", {4}},
      {pb::TSQUERY_TYPE_SPELLING, "HELLO, wor", {5}},
      {pb::TSQUERY_TYPE_SPELLING, "встреча с иваном", {6}},
      {pb::TSQUERY_TYPE_SPELLING, "спят", {}},  // not a beginning
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const std::string tsquery = Tsquery(c.type, c.query);
    ASSERT_FALSE(tsquery.empty());
    const char* statement = c.type == pb::TSQUERY_TYPE_WORDS
                                ? "search by words"
                                : "search by spelling";
    EXPECT_EQ(Ids(db.Exec(sql[statement], {tsquery})), c.want);
  }

  // Token lists: any query token in common.
  struct TokenCase {
    std::string query;
    std::set<int> want;
  };
  const TokenCase token_cases[] = {
      {"кошки жираф", {1, 2}},
      {"Ёлки Hello", {3, 4, 5}},
      {"жираф", {}},
  };
  for (const TokenCase& c : token_cases) {
    SCOPED_TRACE(c.query);
    grpc::ClientContext ctx;
    pb::TokenizeQueryRequest request;
    request.set_query(c.query);
    pb::TokenizeResponse tokens;
    ASSERT_TRUE(stub_->TokenizeQuery(&ctx, request, &tokens).ok());
    EXPECT_EQ(Ids(db.Exec(sql["search by tokens"],
                          {ArrayLiteral(tokens.tokens())})),
              c.want);
  }

  // The hits of a query come back as snippets highlighting its words.
  const std::string query = "кошки на диване";
  const std::vector<std::string> hits =
      db.Exec(sql["search by words"],
              {Tsquery(pb::TSQUERY_TYPE_WORDS, "кошки")});
  ASSERT_EQ(hits.size(), 2u);
  pb::PrepareSearchResultsRequest prepare;
  prepare.set_query(query);
  for (const std::string& id : hits) {
    pb::EncryptedMessage* hit = prepare.add_messages();
    hit->set_id(id);
    hit->set_data(db.Exec(sql["fetch a hit"], {id})[0]);
    hit->add_json_paths(kTextPath);
  }
  grpc::ClientContext ctx;
  pb::PrepareSearchResultsResponse results;
  ASSERT_TRUE(stub_->PrepareSearchResults(&ctx, prepare, &results).ok());
  ASSERT_EQ(results.results_size(), 2);
  const std::vector<std::vector<std::string>> want_highlighted = {
      // Stems pair with words by index: the stop word "на" took the second
      // stem's place and is found first.
      {"кошки", "на"},
      {"кошк"},
  };
  for (int i = 0; i < results.results_size(); ++i) {
    const pb::SearchResultItem& item = results.results(i);
    EXPECT_EQ(item.message_id(), hits[i]);
    const std::optional<std::string> snippet =
        Open(storage_key_, UnBase64(item.snippet()));
    ASSERT_TRUE(snippet.has_value());
    EXPECT_EQ(*snippet, kMessages[std::stoi(hits[i]) - 1].text);
    const icu::UnicodeString chars = icu::UnicodeString::fromUTF8(*snippet);
    std::vector<std::string> highlighted;
    for (const std::string& h : item.highlights()) {
      const int start = std::stoi(h);
      const int end = std::stoi(h.substr(h.find(':') + 1));
      highlighted.push_back(Lower(chars.tempSubStringBetween(start, end)));
    }
    EXPECT_EQ(highlighted, want_highlighted[i]);
  }

  // A payload sealed anew (after a rotation, under the new key) gets all its
  // artefacts rebuilt with it; queries then find it by its new content.
  {
    const std::string data = Payload(storage_key_, "Собаки спят на диване");
    grpc::ClientContext tokenize_ctx;
    pb::TokenizeContentRequest tokenize;
    tokenize.set_data(data);
    tokenize.add_json_paths(kTextPath);
    pb::TokenizeResponse tokens;
    ASSERT_TRUE(stub_->TokenizeContent(&tokenize_ctx, tokenize, &tokens).ok());
    db.Exec(sql["rebuild after a rotation"],
            {"1", data, Tsvector(pb::TSQUERY_TYPE_WORDS, data),
             Tsvector(pb::TSQUERY_TYPE_SPELLING, data),
             ArrayLiteral(tokens.tokens())});
    EXPECT_EQ(Ids(db.Exec(sql["search by words"],
                          {Tsquery(pb::TSQUERY_TYPE_WORDS, "собака")})),
              std::set<int>{1});
    EXPECT_EQ(Ids(db.Exec(sql["search by words"],
                          {Tsquery(pb::TSQUERY_TYPE_WORDS, "кошки")})),
              std::set<int>{2});
  }

  // For context: PostgreSQL's own Russian analysis of the same texts.
  std::string all_texts;
  for (const Message& m : kMessages) all_texts += m.text + " ";
  std::string kib_text;
  while (kib_text.size() < 1024) kib_text += all_texts;
  const int rounds = 2000;
  const auto start = std::chrono::steady_clock::now();
  const std::vector<std::string> count = db.Exec(
      "SELECT count(to_tsvector('russian', $1 || g::text)) FROM "
      "generate_series(1, " +
          std::to_string(rounds) + ") g",
      {kib_text});
  const std::chrono::duration<double, std::micro> took =
      std::chrono::steady_clock::now() - start;
  ASSERT_EQ(count, std::vector<std::string>{std::to_string(rounds)});
  std::printf(
      "PostgreSQL to_tsvector('russian', ...) over a %zu-byte text: %.1f us "
      "per text (%d texts, one statement)\n",
      kib_text.size(), took.count() / rounds, rounds);
}

}  // namespace
}  // namespace cryptoengine::testing
