// Checks Tokens against PostgreSQL's own Russian text search configuration
// (to_tsvector('russian', ...), inspected token by token with ts_debug) on a
// few hundred Russian and mixed sentences. Both chains lower-case Cyrillic
// words and stem them with the same Snowball Russian stemmer, so they must
// agree except where they differ by design:
//
//   - Stop words: PostgreSQL's Russian list is the 159-word Snowball list
//     without говорил, жизнь, кажется, сегодня, сказал, сказала, сказать and
//     человек; PostgreSQL keeps (and stems) those, Tokens drops them.
//   - ASCII words: PostgreSQL stems them with the English stemmer; Tokens only
//     lower-cases them (the Russian stemmer leaves Latin script alone).
//   - Hyphenated words: PostgreSQL emits the whole compound as well as its
//     parts; UAX #29 word boundaries give only the parts.
//
// PostgreSQL refuses to run as root, so under root a throwaway cluster is
// run as the "postgres" account. The test skips when the server binaries
// are not installed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "postgres_cluster.h"
#include "textsearch/letters.h"
#include "textsearch/russian_stop_words.h"
#include "textsearch/stemming_service.h"
#include "textsearch/unicode_text.h"

namespace cryptoengine::textsearch {
namespace {

using testing::PostgresCluster;

// Words of many inflected forms, ё and capitals included.
constexpr const char* kRussianWords[] = {
    "книга",
    "книги",
    "книгами",
    "книжный",
    "дом",
    "дома",
    "домами",
    "домашний",
    "город",
    "города",
    "городской",
    "человека",
    "людей",
    "работа",
    "работать",
    "работает",
    "работали",
    "рабочий",
    "писать",
    "пишет",
    "написал",
    "написанный",
    "читать",
    "читает",
    "прочитали",
    "красивый",
    "красивая",
    "красивые",
    "красиво",
    "зелёный",
    "зелёного",
    "ёлка",
    "ёлки",
    "Ёж",
    "ежи",
    "щётка",
    "Пётр",
    "Алёна",
    "весна",
    "весной",
    "летом",
    "осенью",
    "зима",
    "зимний",
    "солнце",
    "солнечный",
    "дождь",
    "дожди",
    "дождливый",
    "река",
    "реки",
    "речной",
    "берег",
    "берегу",
    "лес",
    "лесу",
    "лесной",
    "поле",
    "полях",
    "машина",
    "машины",
    "машинами",
    "программа",
    "программист",
    "программирование",
    "сообщение",
    "сообщения",
    "сообщениями",
    "отправить",
    "отправлено",
    "получатель",
    "получили",
    "шифрование",
    "зашифрованный",
    "ключ",
    "ключи",
    "ключами",
    "поиск",
    "поисковый",
    "искать",
    "ищет",
    "нашёл",
    "найденные",
    "быстро",
    "быстрый",
    "быстрее",
    "медленно",
    "хороший",
    "хорошая",
    "плохой",
    "большой",
    "большие",
    "маленький",
    "маленькая",
    "новый",
    "новое",
    "новости",
    "старый",
    "старинный",
    "друг",
    "друзья",
    "друзьями",
    "дружба",
    "мама",
    "мыла",
    "раму",
    "бежать",
    "бегущий",
    "побежали",
    "говорить",
    "говорят",
    "разговор",
    "разговаривали",
    "учитель",
    "учителя",
    "ученики",
    "учёба",
    "учиться",
    "университет",
    "студенты",
    "студентка",
    "Москва",
    "Москве",
    "московский",
    "Россия",
    "России",
    "российский",
    "страна",
    "странах",
    "государство",
    "государственный",
    "президент",
    "правительство",
    "закон",
    "законы",
    "законодательство",
    "ПРИВЕТ",
    "Спасибо",
    "пожалуйста",
    "ЗДРАВСТВУЙТЕ",
    "вчера",
    "завтра",
    "утром",
    "вечером",
    "ночью",
    "жизни",
    "жизнью",
    "людям",
    "детей",
    "дети",
    "ребёнок",
    "семья",
    "семьями",
    "отец",
    "отцы",
    "матери",
    "сестра",
    "братья",
    "играть",
    "играют",
    "игра",
    "игрушки",
    "музыка",
    "музыкальный",
    "песня",
    "песни",
    "петь",
    "поёт",
    "танцевать",
    "танцы",
};

constexpr const char* kLatinWords[] = {
    "Hello",    "world",      "running", "Server", "API",
    "database", "encryption", "tokens",  "search", "PostgreSQL",
};

constexpr const char* kNumbers[] = {"2024", "42", "7", "3.14", "100500", "0"};

constexpr const char* kHyphenated[] = {
    "из-за",    "кто-нибудь", "северо-западный", "интернет-магазин",
    "какой-то", "по-русски",  "e-mail",
};

constexpr const char* kPunctuation[] = {",",  ".",  "!", "?", ";", ":",
                                        " —", " «", "»", "(", ")", "..."};

// Hand-written sentences first, then generated ones from the lists above.
std::vector<std::string> Sentences() {
  std::vector<std::string> sentences = {
      "Мама мыла раму.",
      "Ёлка стояла в зелёном лесу, и её никто не трогал.",
      "Вчера мы были в Москве, а завтра поедем в Петербург.",
      "Он сказал, что сегодня хорошо, но завтра будет дождь.",
      "Шифрование сообщений защищает переписку пользователей.",
      "Поиск по зашифрованным сообщениям работает быстро!",
      "Привет, world! Как дела у PostgreSQL?",
      "В 2024 году было 366 дней.",
      "Число 3.14 знает каждый школьник.",
      "Я тебя люблю, а ты меня?",
      "Из-за дождя кто-нибудь опоздает на северо-западный поезд.",
      "ВСЕ СЛОВА ЭТОГО ПРЕДЛОЖЕНИЯ НАПИСАНЫ ЗАГЛАВНЫМИ БУКВАМИ",
      "Учёные нашли новые способы обработки естественного языка.",
      "Красивые старинные дома стоят на берегу реки.",
      "Программисты пишут программы, а программы пишут программистов.",
  };
  std::vector<std::string_view> stop_words;
  for (std::string_view rest = kRussianStopWords; !rest.empty();) {
    const size_t end = rest.find('\n');
    stop_words.push_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  std::mt19937 random(20240601);
  auto pick = [&](auto& list) {
    return std::string(list[random() % std::size(list)]);
  };
  for (int n = 0; n < 400; ++n) {
    std::string sentence;
    const int words = 4 + static_cast<int>(random() % 12);
    for (int w = 0; w < words; ++w) {
      if (!sentence.empty()) sentence += ' ';
      const unsigned kind = random() % 20;
      std::string word;
      if (kind < 11) {
        word = pick(kRussianWords);
      } else if (kind < 16) {
        word = std::string(stop_words[random() % stop_words.size()]);
      } else if (kind == 16 && n % 2 == 1) {  // every other sentence mixed
        word = pick(kLatinWords);
      } else if (kind == 17) {
        word = pick(kNumbers);
      } else if (kind == 18) {
        word = pick(kHyphenated);
      } else {
        word = pick(kRussianWords);
      }
      sentence += word;
      if (random() % 4 == 0) sentence += pick(kPunctuation);
    }
    sentences.push_back(std::move(sentence));
  }
  return sentences;
}

bool IsAscii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

std::string Lower(std::string_view s) {
  std::string out;
  AppendLowerCase(s, out);
  return ReplaceLetters(std::move(out));
}

std::vector<std::string> Split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t end; (end = text.find(separator, start)) != text.npos;
       start = end + 1) {
    parts.emplace_back(text.substr(start, end - start));
  }
  if (start < text.size()) parts.emplace_back(text.substr(start));
  return parts;
}

TEST(PostgresAgreementTest, TokensMatchPostgresRussianLexemes) {
  if (!PostgresCluster::Installed()) {
    GTEST_SKIP() << "PostgreSQL server binaries not found (Debian package "
                    "postgresql)";
  }
  std::string why;
  std::unique_ptr<PostgresCluster> pg = PostgresCluster::Start(why);
  ASSERT_NE(pg, nullptr) << why;

  const std::vector<std::string> sentences = Sentences();
  std::string sql =
      "SELECT t.n, d.alias, d.token, coalesce(array_to_string(d.lexemes, "
      "' '), '') FROM (VALUES ";
  for (size_t i = 0; i < sentences.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += "(" + std::to_string(i) + ", $s$" + sentences[i] + "$s$)";
  }
  sql +=
      ") AS t(n, s), LATERAL ts_debug('russian', t.s) WITH ORDINALITY AS "
      "d ORDER BY t.n, d.ordinality;\n";
  const std::string rows = pg->Query(sql);

  std::vector<std::string_view> stop_list;
  for (std::string_view rest = kRussianStopWords; !rest.empty();) {
    const size_t end = rest.find('\n');
    stop_list.push_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  auto on_stop_list = [&](const std::string& word) {
    return std::find(stop_list.begin(), stop_list.end(), word) !=
           stop_list.end();
  };

  // What Tokens must give for each sentence, built from PostgreSQL's tokens.
  std::vector<std::vector<std::string>> want(sentences.size());
  int kept_by_postgres_only = 0;
  for (const std::string& row : Split(rows, '\x1e')) {
    const std::vector<std::string> f = Split(row, '\x1f');
    ASSERT_GE(f.size(), 3u) << row;
    const size_t n = std::stoul(f[0]);
    const std::string& alias = f[1];
    const std::string& token = f[2];
    const std::string lexeme = f.size() > 3 ? f[3] : "";
    if (alias == "blank" || alias == "hword" || alias == "asciihword" ||
        alias == "numhword") {
      continue;  // separators, and compounds UAX #29 does not produce
    }
    if (IsAscii(token) && alias != "int" && alias != "uint" &&
        alias != "float") {
      want[n].push_back(Lower(token));  // lower-cased, not stemmed
    } else if (on_stop_list(Lower(token))) {
      if (!lexeme.empty()) ++kept_by_postgres_only;
    } else if (!lexeme.empty()) {
      want[n].push_back(lexeme);
    }
  }

  const std::unique_ptr<StemmingService> service = *StemmingService::New();
  int mismatches = 0;
  size_t tokens = 0;
  for (size_t i = 0; i < sentences.size(); ++i) {
    const std::vector<std::string> got = service->Tokens(sentences[i]);
    tokens += got.size();
    if (got != want[i] && ++mismatches <= 10) {
      ADD_FAILURE() << "sentence: " << sentences[i]
                    << "\n  Tokens:   " << ::testing::PrintToString(got)
                    << "\n  expected: " << ::testing::PrintToString(want[i]);
    }
  }
  EXPECT_EQ(mismatches, 0) << "of " << sentences.size() << " sentences";
  std::printf(
      "%zu sentences, %zu tokens compared; %d stop-word occurrences "
      "kept only by PostgreSQL\n",
      sentences.size(), tokens, kept_by_postgres_only);
}

}  // namespace
}  // namespace cryptoengine::textsearch
