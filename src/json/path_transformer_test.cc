/*
 * Exercises the path rewriter from three sides: a table of small payloads with exact expected
 * output, focused tests for decoding, escaping, failures and depth, and a randomized comparison
 * with a simple model. Most tests pass a Recorder, which both marks the values it is given and
 * remembers them, so output and calls can be checked together. The randomized test builds a
 * document while noting each string's location and decoded text. It then compares what the
 * rewriter selected with what PathMatches selects from those notes.
 */
#include "json/path_transformer.h"

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace cryptoengine::json {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A transform that records what it is given and wraps it in "<" ">".
struct Recorder {
  // Values in call order, already decoded. TransformFunc refers to the callable without copying
  // it, so the entries land in the caller's own Recorder and can be read after the walk.
  std::vector<std::string> seen;
  Result<std::string> operator()(std::string_view value) {
    seen.emplace_back(value);
    return "<" + std::string(value) + ">";
  }
};

// Returns an equal string for every value, which the rewriter treats as "unchanged". The original
// bytes, including their escapes, must then survive.
const auto Identity = [](std::string_view value) -> Result<std::string> {
  return std::string(value);
};

// Runs one payload through a fresh Recorder and returns the text. A failed transform is reported
// as a test failure and yields "", so a caller's comparison still runs instead of reading a
// missing value.
std::string Rewrite(std::string_view data, std::vector<std::string> paths) {
  Recorder recorder;
  Result<std::string> out = TransformPaths(data, paths, recorder);
  EXPECT_TRUE(out.has_value()) << out.error().message();
  return out.value_or("");
}

struct Case {
  std::string name;
  std::string data;
  std::vector<std::string> paths;
  std::string want;
};

TEST(TransformPathsTest, SelectsExactlyTheStringsAtThePaths) {
  // Malformed inputs show how the walk resynchronizes. In {a:"v", ]"b":"w"} the bytes a and : are
  // passed over, "v" is then read as a key with no value, and "b" starts the next member. In
  // [}:"a",x,"b"] only commas advance the index, so "a" is element 0, the stray x takes up element
  // 1 and "b" is element 2.
  const Case cases[] = {
      {"top-level member",
       R"({"text":"hi","other":"x"})",
       {"text"},
       R"({"text":"<hi>","other":"x"})"},
      {"object at path is walked, not changed",
       R"({"a":{"b":"v"}})",
       {"a"},
       R"({"a":{"b":"v"}})"},
      {"nested member", R"({"a":{"b":"v"}})", {"a.b"}, R"({"a":{"b":"<v>"}})"},
      {"wildcard over elements",
       R"({"items":[{"t":"x"},{"t":"y"}]})",
       {"items.#.t"},
       R"({"items":[{"t":"<x>"},{"t":"<y>"}]})"},
      {"index selects one element",
       R"({"items":[{"t":"x"},{"t":"y"}]})",
       {"items.1.t"},
       R"({"items":[{"t":"x"},{"t":"<y>"}]})"},
      {"wildcard matches a digit key",
       R"({"7":"v","x7":"w"})",
       {"#"},
       R"({"7":"<v>","x7":"w"})"},
      {"wildcard alone over a top-level array",
       R"(["a",1,"b",null,{"c":"d"}])",
       {"#"},
       R"(["<a>",1,"<b>",null,{"c":"d"}])"},
      {"indices have no leading zeros",
       R"(["0","1","2","3","4","5","6","7","8","9","10"])",
       {"10", "01"},
       R"(["0","1","2","3","4","5","6","7","8","9","<10>"])"},
      {"exact segment wins and is never undone",
       R"({"a":[{"x":"1","y":"2"},{"x":"3","y":"4"}]})",
       {"a.0.x", "a.#.y"},
       R"({"a":[{"x":"<1>","y":"2"},{"x":"3","y":"<4>"}]})"},
      {"empty segments match empty keys",
       R"({"":{"":"v"},"a":{"":"w"}})",
       {".", "a."},
       R"({"":{"":"<v>"},"a":{"":"<w>"}})"},
      {"keys compare raw, escapes undecoded",
       R"({"a\u0062":"v","ab":"w"})",
       {"ab"},
       R"({"a\u0062":"v","ab":"<w>"})"},
      {"raw key text with an escape",
       R"({"a\u0062":"v","q\"x":"w"})",
       {R"(a\u0062)", R"(q\"x)"},
       R"({"a\u0062":"<v>","q\"x":"<w>"})"},
      {"a path that prefixes another",
       R"({"a":{"b":"v"},"c":"w"})",
       {"a", "a.b", "a.b", "c"},
       R"({"a":{"b":"<v>"},"c":"<w>"})"},
      {"duplicate keys are each transformed",
       R"({"k":"1","k":"2"})",
       {"k"},
       R"({"k":"<1>","k":"<2>"})"},
      {"whitespace survives byte for byte",
       " \n{ \"a\" :\t\"v\" ,\r\n \"b\" : [ 1 , \"x\" ] }\n",
       {"a", "b.#"},
       " \n{ \"a\" :\t\"<v>\" ,\r\n \"b\" : [ 1 , \"<x>\" ] }\n"},
      {"strings hide structure",
       R"({"a":"x\"}{[","b":"\\","c":"v"})",
       {"c"},
       R"({"a":"x\"}{[","b":"\\","c":"<v>"})"},
      {"bytes around the top-level value",
       R"(xx{"a":"v"}yy)",
       {"a"},
       R"(xx{"a":"<v>"}yy)"},
      {"top level does not recognise strings",
       R"("x{"a":"v"}")",
       {"a"},
       R"("x{"a":"<v>"}")"},
      {"unfinished payload is copied to its end",
       R"({"a":"v","b":[1,)",
       {"a"},
       R"({"a":"<v>","b":[1,)"},
      {"unclosed string copies the remainder",
       R"({"a":"v)",
       {"a"},
       R"({"a":"v)"},
      {"unclosed key copies the remainder", R"({"a)", {"a"}, R"({"a)"},
      {"stray bytes in an object are copied",
       R"({a:"v", ]"b":"w"})",
       {"b"},
       R"({a:"v", ]"b":"<w>"})"},
      {"stray bytes in an array are copied",
       R"([}:"a",x,"b"])",
       {"0", "2"},
       R"([}:"<a>",x,"<b>"])"},
      {"a paths list matching nothing",
       R"({"a":"v"})",
       {"b", "a.b", "#"},
       R"({"a":"v"})"},
  };
  // The case name is attached to the comparison, so one failing row is identified and the
  // remaining rows still run.
  for (const Case& c : cases) {
    EXPECT_EQ(Rewrite(c.data, c.paths), c.want) << c.name;
  }
}

TEST(TransformPathsTest, NonStringValuesNeverReachTheTransform) {
  const std::string data =
      R"({"a":1,"b":true,"c":false,"d":null,"e":-1.5e+3,"f":{},"g":[]})";
  Recorder recorder;
  // Every member is named by a path, so the empty record shows that the value's type, not a
  // missing path, keeps it from the transform. "g.#" reaches into the empty array, which has no
  // element to offer.
  std::vector<std::string> paths = {"a", "b", "c", "d", "e", "f", "g", "g.#"};
  EXPECT_EQ(TransformPaths(data, paths, recorder), data);
  EXPECT_THAT(recorder.seen, IsEmpty());
}

// The two early returns are checked separately: data without paths, then a path without data. One
// Recorder serves both, so a call from either would show up.
TEST(TransformPathsTest, EmptyPathsOrDataCallNothing) {
  Recorder recorder;
  std::vector<std::string> none;
  std::vector<std::string> some = {"a"};
  EXPECT_EQ(TransformPaths(R"({"a":"v"})", none, recorder), R"({"a":"v"})");
  EXPECT_EQ(TransformPaths("", some, recorder), "");
  EXPECT_THAT(recorder.seen, IsEmpty());
}

TEST(TransformPathsTest, TransformGetsDecodedValuesInDocumentOrder) {
  Recorder recorder;
  std::vector<std::string> paths = {"#"};
  ASSERT_TRUE(TransformPaths(R"(["", "caf\u00e9\n", "\ud83d\ude00", "z"])",
                             paths, recorder));
  EXPECT_THAT(recorder.seen,
              ElementsAre("", "caf\xC3\xA9\n", "\xF0\x9F\x98\x80", "z"));
}

TEST(TransformPathsTest, UnchangedValueKeepsItsSpelling) {
  const std::string data = R"({"a":"caf\u00e9 \/ \"q\"","b":"\ud83d\ude00"})";
  std::vector<std::string> paths = {"a", "b"};
  EXPECT_EQ(TransformPaths(data, paths, Identity), data);
}

TEST(TransformPathsTest, ChangedValueIsReEscaped) {
  std::vector<std::string> paths = {"a"};
  auto replace = [](std::string_view) -> Result<std::string> {
    return std::string("q\"b\\\n\x01/\xC3\xA9");
  };
  EXPECT_EQ(TransformPaths(R"({"a":"\u00e9","b":"x"})", paths, replace),
            R"({"a":"q\"b\\\n\u0001/)"
            "\xC3\xA9"
            R"(","b":"x"})");
}

TEST(TransformPathsTest, TransformFailureEndsTheWalkUnchanged) {
  int calls = 0;
  auto fail_second = [&calls](std::string_view v) -> Result<std::string> {
    // Fails on "b", the second of three elements. The final count of 2 proves that "c" was not
    // visited after the failure, and the kind check proves that the error was passed on with its
    // kind as well as its message.
    if (++calls == 2) {
      return Fail(Error::Sentinel(ErrKind::kSessionRequired, "no session"));
    }
    return std::string(v);
  };
  std::vector<std::string> paths = {"#"};
  Result<std::string> out =
      TransformPaths(R"(["a","b","c"])", paths, fail_second);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "no session");
  EXPECT_TRUE(out.error().Is(ErrKind::kSessionRequired));
  EXPECT_EQ(calls, 2);
}

// The suffixes make the order visible: "v" becomes "v1" after the first step and "v12" after the
// second. Had the steps been swapped, the result would be "v21".
TEST(ReEncryptPathsTest, AppliesSecondToTheResultOfFirst) {
  std::vector<std::string> paths = {"a"};
  std::vector<std::string> second_saw;
  auto first = [](std::string_view v) -> Result<std::string> {
    if (v == "bad") return Fail("first failed");
    return std::string(v) + "1";
  };
  auto second = [&second_saw](std::string_view v) -> Result<std::string> {
    second_saw.emplace_back(v);
    if (v == "x1") return Fail("second failed");
    return std::string(v) + "2";
  };
  EXPECT_EQ(ReEncryptPaths(R"({"a":"v"})", paths, first, second),
            R"({"a":"v12"})");

  Result<std::string> out =
      ReEncryptPaths(R"({"a":"bad"})", paths, first, second);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "first failed");

  out = ReEncryptPaths(R"({"a":"x"})", paths, first, second);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "second failed");
  // "bad" is absent because the first step failed on it. "x1" is present because the second step
  // saw it before failing.
  EXPECT_THAT(second_saw, ElementsAre("v1", "x1"));
}

std::string Repeat(std::string_view piece, size_t times) {
  std::string out;
  // The inputs reach several megabytes, so the full size is reserved before appending.
  out.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(TransformPathsTest, DeepNestingIsWalkedWithoutRecursion) {
  constexpr size_t kMillion = 1'000'000;
  // Both wildcard and exact paths are used so that matching state is live on the outer levels of
  // arrays as well as objects. The longest path has three segments, so the string two million
  // containers down in the third payload must stay untouched.
  std::vector<std::string> paths = {"#", "a", "a.a", "#.#.#"};
  for (const std::string& data :
       {Repeat("[", kMillion), Repeat("{\"a\":", kMillion),
        Repeat("[{\"a\":", kMillion) + "\"v\"" + Repeat("}]", kMillion)}) {
    EXPECT_EQ(Rewrite(data, paths), data);
  }
  // Matching resumes once a million levels have closed again.
  EXPECT_EQ(
      Rewrite(Repeat("[", kMillion) + Repeat("]", kMillion) + "[\"v\"]", paths),
      Repeat("[", kMillion) + Repeat("]", kMillion) + "[\"<v>\"]");
}

// Checks both sides of the depth limit: a value with exactly kMaxPathDepth segments is rewritten,
// and one with a single segment more is copied even though a path names it.
TEST(TransformPathsTest, ValuesBeyondThePathStackAreCopied) {
  // `levels` nested objects under key "a", the innermost holding "v".
  auto nested = [](size_t levels) {
    // With levels = 2 this gives {"a":{"a":"v"}}, whose string is at "a.a". The number of levels
    // therefore equals the number of path segments.
    return Repeat("{\"a\":", levels) + "\"v\"" + Repeat("}", levels);
  };
  auto path = [](size_t segments) {
    std::string p = "a";
    for (size_t i = 1; i < segments; ++i) p += ".a";
    return p;
  };
  EXPECT_EQ(Rewrite(nested(kMaxPathDepth), {path(kMaxPathDepth)}),
            Repeat("{\"a\":", kMaxPathDepth) + "\"<v>\"" +
                Repeat("}", kMaxPathDepth));
  EXPECT_EQ(Rewrite(nested(kMaxPathDepth + 1), {path(kMaxPathDepth + 1)}),
            nested(kMaxPathDepth + 1));

  // Containers of both kinds beyond the stack still close where they
  // should, so matching resumes after them.
  std::string deep = Repeat("[{\"k\":", 40) + "\"]}\"" + Repeat("}]", 40);
  // The outer object plus 40 pairs make 81 open containers, well beyond the path stack, with
  // arrays and objects alternating. The innermost string "]}" holds closing brackets that must not
  // count as structure. If any level closed wrongly, "b" would no longer be found at the top
  // level.
  EXPECT_EQ(Rewrite("{\"d\":" + deep + ",\"b\":\"v\"}", {"b"}),
            "{\"d\":" + deep + ",\"b\":\"<v>\"}");
}

// Random documents whose string locations and decoded values are known.
class RandomDocument {
 public:
  struct StringAt {
    std::vector<std::string> location;  // raw keys and decimal indices
    std::string decoded;
  };

  // The whole document is generated here, so text() and strings() are complete as soon as the
  // object exists. Equal seeds give equal documents.
  explicit RandomDocument(uint32_t seed) : rng_(seed) {
    text_ += Blank();
    if (Chance(2)) {
      Object(0);
    } else {
      Array(0);
    }
    text_ += Blank();
  }

  const std::string& text() const { return text_; }
  const std::vector<StringAt>& strings() const { return strings_; }
  // Hands out the generator that built the document, so a test can draw further choices from it
  // and still be reproduced from the seed alone.
  std::mt19937& rng() { return rng_; }

 private:
  // True about once in `one_in` draws; one_in must not be zero.
  bool Chance(int one_in) { return rng_() % one_in == 0; }
  template <typename T, size_t N>
  const T& Pick(const T (&options)[N]) {
    return options[rng_() % N];
  }

  std::string Blank() {
    static const char* const kBlanks[] = {"", "", " ", "\n", "\t", "\r\n  "};
    return Pick(kBlanks);
  }

  void Object(int depth) {
    // No key contains "." or is "#", so joining a location with dots gives a path that splits back
    // into the same segments. Digit keys, the empty key and escaped keys are included on purpose,
    // and an object may draw the same key twice.
    static const char* const kKeys[] = {"a",  "b", "text",       "7",
                                        "12", "",  R"(k\u0041)", R"(q\"x)"};
    text_ += "{" + Blank();
    int members = rng_() % 6;
    for (int i = 0; i < members; ++i) {
      if (i > 0) text_ += "," + Blank();
      std::string key = Pick(kKeys);
      text_ += "\"" + key + "\"" + Blank() + ":" + Blank();
      // The raw spelling is pushed, since paths compare against undecoded keys. The push and pop
      // around Value keep location_ equal to the path of whatever is being written.
      location_.push_back(key);
      Value(depth + 1);
      location_.pop_back();
      text_ += Blank();
    }
    text_ += "}";
  }

  void Array(int depth) {
    text_ += "[" + Blank();
    int elements = rng_() % 6;
    for (int i = 0; i < elements; ++i) {
      if (i > 0) text_ += Blank() + "," + Blank();
      location_.push_back(std::to_string(i));
      Value(depth + 1);
      location_.pop_back();
    }
    text_ += Blank() + "]";
  }

  void Value(int depth) {
    static const char* const kScalars[] = {"true", "false",    "null",
                                           "0",    "-12.5e+3", "42"};
    // From depth 5 on, just scalars and strings are drawn, which bounds the document. At most five
    // containers nest, so a location has at most five segments, far below kMaxPathDepth.
    int kind = rng_() % (depth < 5 ? 4 : 2);
    if (kind == 0) {
      text_ += Pick(kScalars);
    } else if (kind == 1) {
      String();
    } else if (kind == 2) {
      Object(depth);
    } else {
      Array(depth);
    }
  }

  void String() {
    struct Piece {
      const char* raw;
      const char* decoded;
    };
    // Each entry pairs a JSON spelling with the text it stands for. The last one consists of
    // structural characters, which must stay inert inside a string.
    static const Piece kPieces[] = {
        {"abc", "abc"},
        {" ", " "},
        {R"(\")", "\""},
        {R"(\\)", "\\"},
        {R"(\n)", "\n"},
        {R"(\/)", "/"},
        {R"(\u00e9)", "\xC3\xA9"},
        {"\xC3\xA9", "\xC3\xA9"},
        {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
        {"{[:,]}", "{[:,]}"},
    };
    std::string raw, decoded;
    // Zero pieces gives an empty string, so that case is covered too.
    int pieces = rng_() % 5;
    for (int i = 0; i < pieces; ++i) {
      const Piece& piece = Pick(kPieces);
      raw += piece.raw;
      decoded += piece.decoded;
    }
    text_ += "\"" + raw + "\"";
    // Text is produced from left to right, so strings_ ends up in document order, the order in
    // which the transform must be called.
    strings_.push_back({location_, decoded});
  }

  std::mt19937 rng_;
  std::string text_;
  std::vector<std::string> location_;
  std::vector<StringAt> strings_;
};

bool IsDigits(std::string_view s) {
  // Written independently of the rewriter's own digit check. An empty segment is not a number, so
  // "#" does not match an empty key.
  return !s.empty() && s.find_first_not_of("0123456789") == s.npos;
}

// The model of the path rules for a single path: equal length, and each segment equal to the
// location's or a "#" over digits. The rule that an exact branch beats a wildcard needs several
// paths, so it is left out here.
bool PathMatches(const std::vector<std::string>& segments,
                 const std::vector<std::string>& location) {
  if (segments.size() != location.size()) return false;
  for (size_t i = 0; i < segments.size(); ++i) {
    bool same =
        segments[i] == "#" ? IsDigits(location[i]) : segments[i] == location[i];
    if (!same) return false;
  }
  return true;
}

TEST(TransformPathsTest, RandomDocumentsRoundTrip) {
  size_t selected = 0;  // guards against a generator that selects nothing
  for (uint32_t seed = 1; seed <= 1000; ++seed) {
    RandomDocument doc(seed);
    const std::string& data = doc.text();
    std::mt19937& rng = doc.rng();

    // One path: the location of a random string (digit segments sometimes
    // written as "#"), or a location that is not in the document.
    std::vector<std::string> segments = {"zz"};
    // Four times in five a real location is taken. Otherwise "zz" stays, which is not among the
    // generator's keys and so selects nothing.
    if (!doc.strings().empty() && rng() % 5 != 0) {
      segments = doc.strings()[rng() % doc.strings().size()].location;
      for (std::string& s : segments) {
        // Digit object keys are generalized along with array indices, as "#" covers both. One path
        // can then select several strings.
        if (IsDigits(s) && rng() % 2 == 0) s = "#";
      }
    }
    std::string path;
    for (size_t i = 0; i < segments.size(); ++i) {
      path += (i ? "." : "") + segments[i];
    }
    // The identity pass uses several overlapping paths, because its expected output is the input
    // whatever they select. The exact comparison further down uses the first path alone.
    std::vector<std::string> paths = {path, "#", "a.#.text", "12.b"};
    SCOPED_TRACE("seed " + std::to_string(seed) + ", path " + path + "\n" +
                 data);

    // The identity transform returns the input byte for byte.
    EXPECT_EQ(TransformPaths(data, paths, Identity), data);

    // A single path selects exactly the strings at its locations, which
    // reach the transform decoded; a changed value is escaped so that the
    // next walk decodes it back.
    std::vector<std::string> want;
    for (const RandomDocument::StringAt& s : doc.strings()) {
      if (PathMatches(segments, s.location)) want.push_back(s.decoded);
    }
    // Holds characters that need escaping and is never empty, so every selected value, even "",
    // counts as changed and is written back.
    const std::string suffix = "\"\\\n\x01/";
    std::vector<std::string> one = {path};
    Recorder first;
    Result<std::string> changed =
        TransformPaths(data, one, [&](std::string_view v) {
          first(v);
          return Result<std::string>(std::string(v) + suffix);
        });
    ASSERT_TRUE(changed.has_value());
    EXPECT_EQ(first.seen, want);
    selected += want.size();

    Recorder second;
    ASSERT_TRUE(TransformPaths(*changed, one, second));
    // The second walk must see the first walk's results, so each expected value gets the suffix
    // before the comparison. This fails if escaping and decoding do not mirror each other.
    for (std::string& w : want) w += suffix;
    EXPECT_EQ(second.seen, want);
  }
  // Summed over all seeds. Without this floor, a change that made the paths miss would leave empty
  // lists on both sides and the test would still pass.
  EXPECT_GT(selected, 500u);
}

}  // namespace
}  // namespace cryptoengine::json
