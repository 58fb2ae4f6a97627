/*
 * Checks the two text extractors against small documents with exact expected texts, then against
 * large, deep, cut-off and endlessly repeated input. In the table-driven tests a row gives the
 * input and the wanted result, and a loop runs the extractor and prints the row's name on a
 * mismatch. Extract wraps ExtractText where it must succeed; the context and size-limit tests call
 * ExtractText directly because they need its error. The builders Items, Members, Numbered and
 * DeepPath write payloads and paths that must fit each other, so changing the shape one writes
 * means changing the paths and offsets that rely on it.
 */
#include "json/text_extract.h"

#include <algorithm>
#include <chrono>
#include <stop_token>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace cryptoengine::json {
namespace {

// ExtractText under a context that never ends.
std::string Extract(std::string_view data,
                    const std::vector<std::string>& paths) {
  // The failure is recorded with EXPECT because an ASSERT cannot be used in a function that
  // returns a value. The caller then goes on with "", so an unexpected error also shows up as a
  // mismatch in any row that wants text.
  Result<std::string> text = ExtractText(CallContext(), data, paths);
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

// One row of a table: `want` is the whole joined text, compared byte for byte, so a stray or
// missing space between two paths' texts fails the row.
struct ExtractCase {
  std::string name;
  std::string data;
  std::vector<std::string> paths;
  std::string want;
};

// Each row pins one rule of the path syntax on a document small enough to trace by hand. For
// [[[1,2],[3]],[[4]],"s"] the path "#.#" counts inside each element: 2, then 1, and nothing for
// the scalar "s", which gives "2 1"; "#.#.#" goes one level deeper and gives [2,1] and [1].
TEST(ExtractTextTest, CollectsTheTextsAtThePaths) {
  const ExtractCase cases[] = {
      {"no paths", R"({"a":"v"})", {}, ""},
      {"no data", "", {"a"}, ""},
      {"string and array members in path order",
       R"({"tags":["x","y"],"title":"T"})",
       {"title", "tags"},
       "T x y"},
      {"each path is read again, in order",
       R"({"a":"1","b":"2"})",
       {"b", "a", "b"},
       "2 1 2"},
      {"# maps the rest over the elements, leaving out misses",
       R"({"items":[{"text":"x"},{"other":"y"},{"text":"z"}]})",
       {"items.#.text"},
       "x z"},
      {"# at the end counts the elements",
       R"({"items":[1,{"a":[2,3]},"x"],"none":[]})",
       {"items.#", "none.#"},
       "3 0"},
      {"a selected object is its JSON text as written",
       R"({"a": { "b" : [1, 2] } })",
       {"a"},
       R"({ "b" : [1, 2] })"},
      {"two # give arrays of arrays as JSON text",
       R"({"a":[{"b":[{"c":"x"},{"c":"y"}]},{"b":[{"d":1}]},{"n":1},)"
       R"({"b":[{"c":"\u00e9"},{"c":2.50}]}]})",
       {"a.#.b.#.c"},
       R"(["x","y"] [] ["\u00e9",2.50])"},
      {"counts inside a # array",
       R"([[[1,2],[3]],[[4]],"s"])",
       {"#.#", "#.#.#"},
       "2 1 [2,1] [1]"},
      {"elements of a selected array, empty ones dropped",
       R"({"a":[1.50,"",null,"x",{"k":1},[2],true]})",
       {"a"},
       R"(1.5 x {"k":1} [2] true)"},
      {"a # element that is an array stays JSON text",
       R"({"items":[{"tags":["a"]},{"tags":["b", "c"]}]})",
       {"items.#.tags"},
       R"(["a"] ["b", "c"])"},
      {"string forms of scalars",
       R"({"f":1.50,"i":-42,"e":1e3,"t":true,"n":null,"s":"","z":false})",
       {"f", "n", "i", "s", "e", "t", "z"},
       "1.5 -42 1000 true false"},
      {"escapes in values are decoded",
       R"({"t":"line\nnext \u00e9 \ud83d\ude00 \"q\""})",
       {"t"},
       "line\nnext \xC3\xA9 \xF0\x9F\x98\x80 \"q\""},
      {"first matching duplicate key",
       R"({"a":"first","a":"second"})",
       {"a"},
       "first"},
      {"a duplicate key whose rest misses falls through",
       R"({"a":{"x":1},"a":"s","a":{"b":"third"},"a":{"b":"fourth"}})",
       {"a.b"},
       "third"},
      {"an index that misses deeper falls through to the next duplicate",
       R"({"a":[{"x":1},{"b":"no"}],"a":[{"b":"ok"}]})",
       {"a.0.b"},
       "ok"},
      {"fall-through inside # elements",
       R"({"m":[{"k":{"z":0},"k":{"v":"1"}},{"k":{"v":"2"},"k":{"v":"x"}}]})",
       {"m.#.k.v"},
       "1 2"},
      {"keys compare by their decoded text",
       R"({"a\u0062":"v","q\"x":"w","a\\b":"y"})",
       {"ab", "q\"x", "a\\b", R"(a\u0062)"},
       "v w y"},
      {"# and digits on an object are keys",
       R"({"#":"hash","0":"zero","items":{"1":"one"}})",
       {"#", "0", "items.1", "items.#"},
       "hash zero one"},
      {"indices on arrays",
       R"({"l":["a","b"],"top":1})",
       {"l.1", "l.0", "l.2", "l.x", "l.", "l.99999999999999999999999"},
       "b a"},
      {"top-level array", R"([ "a" , "b" ])", {"1", "#", "x"}, "b 2"},
      {"empty segments name empty keys",
       R"({"":{"":"v"},"a":{"":"w"}})",
       {".", "a."},
       "v w"},
      {"segments past a scalar select nothing",
       R"({"a":"str","b":1,"c":null})",
       {"a.b", "b.0", "c.#", "a.#"},
       ""},
      {"blanks around every token",
       " \n{ \"a\" :\t[ 1 ,\r\n 2 ] , \"b\" : { \"c\" : \"v\" } }\n",
       {"a", "b.c"},
       "1 2 v"},
      {"strings hide structure",
       R"({"a":"x\"}{[","b":{"c":"]}\\"},"d":"v"})",
       {"d", "b.c"},
       "v ]}\\"},
      {"texts found before malformed input are kept",
       R"({"a":"v","b":[{"c":)",
       {"a", "b.#.c", "a"},
       "v v"},
      {"an unfinished # array is dropped",
       R"({"a":[{"b":[{"c":"x"}]},{"b":[{"c":)",
       {"a.#.b.#.c"},
       R"(["x"])"},
      {"not JSON at all", "\xff\xfe garbage }]:,", {"a", "#", "0"}, ""},
  };
  for (const ExtractCase& c : cases) {
    EXPECT_EQ(Extract(c.data, c.paths), c.want) << c.name;
  }
}

// Several paths are read in one scan; their selections may interleave in the
// document, yet each path's text comes out whole and in path order.
TEST(ExtractTextTest, PathsReadTogetherKeepPathOrder) {
  // In the leading-blanks row the texts are " y" and " x", so the joining space makes two blanks
  // in the middle, and the missing "c" adds no trailing one. In the last row "b.#" gives nothing
  // because the array never closes and its count is never known, while "b.0" had its 1 before the
  // fault.
  const ExtractCase cases[] = {
      {"interleaved # selections",
       R"({"a":[{"x":"1","y":"2"},{"x":"3","y":"4"}]})",
       {"a.#.y", "a.#.x"},
       "2 4 1 3"},
      {"an array-of-arrays text interleaved with another path",
       R"({"a":[{"b":[{"c":"x"}],"d":"p"},{"b":[{"c":"y"},{"c":"z"}],"d":"q"}]})",
       {"a.#.d", "a.#.b.#.c"},
       R"(p q ["x"] ["y","z"])"},
      {"a path and its prefix",
       R"({"a":{"b":"v"},"z":"last"})",
       {"z", "a", "a.b"},
       R"(last {"b":"v"} v)"},
      {"count, index and # on one array",
       R"({"l":[{"t":"a"},{"t":"b"}]})",
       {"l.#", "l.1.t", "l.#.t", "l.0"},
       R"(2 b a b {"t":"a"})"},
      {"leading blanks of texts survive reordering",
       R"({"a":" x","b":" y"})",
       {"b", "a", "c"},
       " y  x"},
      {"a later path's value first in the document",
       R"({"b":"1","a":"2","b":"3"})",
       {"a", "b", "a"},
       "2 1 2"},
      {"bytes past a found value are not read for it",
       R"({"b":{"c":1],"x":"y"})",
       {"x", "b.c"},
       "y 1"},
      {"malformed input after one path's value",
       R"({"a":"v","b":[1,})",
       {"b.#", "a", "b.0"},
       "v 1"},
  };
  for (const ExtractCase& c : cases) {
    EXPECT_EQ(Extract(c.data, c.paths), c.want) << c.name;
  }
}

std::string Repeat(std::string_view piece, size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// A path of `segments` copies of "a" with `last` as its final segment.
std::string DeepPath(size_t segments, std::string_view last) {
  // `segments` must be at least 1, since 0 - 1 would wrap to a huge size_t. DeepPath(3, "b") gives
  // "a.a.b".
  return Repeat("a.", segments - 1) + std::string(last);
}

// Depth here is far beyond what one stack frame per level or per path segment could be expected to
// survive, so a recursive reader would be likely to crash in this test rather than fail an
// expectation.
TEST(ExtractTextTest, DeepNestingAndLongPathsNeedNoStack) {
  constexpr size_t kDepth = 100'000;
  // The value "x" lies under exactly kDepth keys named "a", so only a path of kDepth segments
  // reaches it; the paths below must be built from the same constant.
  const std::string nested =
      Repeat(R"({"a":)", kDepth) + R"("x")" + Repeat("}", kDepth);
  const std::vector<std::string> found = {DeepPath(kDepth, "a")};
  EXPECT_EQ(Extract(nested, found), "x");
  // This path differs from the found one in its last segment only, so the read has to go all the
  // way down before it misses.
  const std::vector<std::string> missed = {DeepPath(kDepth, "b")};
  EXPECT_EQ(Extract(nested, missed), "");

  // None of the 1 MiB of brackets is ever closed, so no element count is finished and no element
  // is complete, and every path must give nothing. The last path is 10,000 dots, which makes
  // 10,001 empty segments.
  const std::string brackets(1 << 20, '[');
  const std::vector<std::string> paths = {"#", "0", Repeat("0.", 10'000) + "0",
                                          Repeat("#.", 10'000) + "#",
                                          std::string(10'000, '.')};
  EXPECT_EQ(Extract(brackets, paths), "");
  const std::string braces(1 << 20, '{');
  EXPECT_EQ(Extract(braces, paths), "");
}

// {"items":[{"id":0,"text":"t0","tags":["a0","b"]},...]} with `count`
// elements, the last one left unclosed when `tail` is not "]}".
std::string Items(int count, std::string_view tail = "]}") {
  std::string out = R"({"items":[)";
  for (int i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    out += R"({"id":)" + std::to_string(i) + R"(,"text":"t)" +
           std::to_string(i) + R"(","tags":["a)" + std::to_string(i) +
           R"(","b"]})";
  }
  // With a tail such as ,{"text":"unclosed the `count` whole elements are followed by one that
  // breaks off inside a string, so the array never closes.
  return out + std::string(tail);
}

// {"m":{"k0":"v0","k1":"v1",...}}
std::string Members(int count) {
  std::string out = R"({"m":{)";
  for (int i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    out += "\"k" + std::to_string(i) + "\":\"v" + std::to_string(i) + "\"";
  }
  return out + "}}";
}

// `prefix` + i + `suffix` for i in [0, count).
std::vector<std::string> Numbered(std::string_view prefix, int count,
                                  std::string_view suffix = "") {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    // Numbered("items.", 2, ".text.x") gives "items.0.text.x" and "items.1.text.x".
    out.push_back(std::string(prefix) + std::to_string(i) +
                  std::string(suffix));
  }
  return out;
}

// Reading a few paths among tens of thousands of others that meet the same
// containers but select nothing gives exactly what the few give alone.
TEST(ExtractTextTest, ManyPathsReadLikeFew) {
  constexpr int kMany = 20'000;
  const std::string items = Items(kMany);
  std::string duplicates = "{";
  for (int i = 0; i < kMany; ++i) {
    // Every one of these members has "a" and "z" but no "b". So "d.a" gives 0 from the first
    // member, "d.z.#" and "d.z.0" each give 1, and "d.b" has to fall through all 20,000 to reach
    // "last". The "d.y" paths miss in each member and stay in play to the end.
    duplicates += R"("d":{"a":)" + std::to_string(i) + R"(,"z":[1]},)";
  }
  duplicates += R"("d":{"b":"last"}})";
  struct Case {
    std::string name;
    std::string data;
    std::vector<std::string> few;
    std::vector<std::string> others;  // select nothing in `data`
  };
  const Case cases[] = {
      {"# and indices over a large array",
       items,
       {"items.#.text", "items.#.tags", "items.#", "items.7.text",
        "items.#.tags.#"},
       Numbered("items.#.f", kMany)},
      {"indices past the end and into scalars",
       items,
       {"items.19999.tags.1", "items.0"},
       Numbered("items.", kMany, ".text.x")},
      {"members of a large object",
       Members(kMany),
       {"m.k19999", "m.k0", "m.k77"},
       Numbered("m.x", kMany)},
      {"duplicate keys read by the paths that found nothing yet",
       duplicates,
       {"d.b", "d.a", "d.z.#", "d.z.0"},
       Numbered("d.y", kMany)},
      {"malformed input after the selections",
       Items(kMany, R"(,{"text":"unclosed)"),
       {"items.#.text", "items.5.id", "items.#.tags.#"},
       Numbered("items.#.g", kMany)},
  };
  for (const Case& c : cases) {
    // The expected text comes from ExtractText itself, so this test shows only that extra paths
    // change nothing; the tables above check the texts themselves. An empty result would make the
    // comparison prove nothing, hence the assertion that follows.
    const std::string want = Extract(c.data, c.few);
    ASSERT_FALSE(want.empty()) << c.name;
    // The few spread among the others, and each one twice.
    std::vector<std::string> many = c.others;
    // The insert positions grow with i, so the few keep their order, which the comparison with
    // `want` needs. With 20,000 others and 3 few they land at 0, 6,667 and 13,334.
    for (size_t i = 0; i < c.few.size(); ++i) {
      many.insert(many.begin() + i * (many.size() / c.few.size()), c.few[i]);
    }
    std::vector<std::string> twice = c.few;
    // The list is appended as a whole rather than path by path, so the result is the full text
    // twice with one joining space.
    twice.insert(twice.end(), c.few.begin(), c.few.end());
    EXPECT_EQ(Extract(c.data, many), want) << c.name;
    EXPECT_EQ(Extract(c.data, twice), want + " " + want) << c.name;
  }
}

// Many paths that each select something: every member of a large object,
// in reverse document order.
TEST(ExtractTextTest, ManyPathsEachSelectTheirMember) {
  constexpr int kMany = 20'000;
  std::vector<std::string> paths = Numbered("m.k", kMany);
  // Path order is now the exact opposite of document order, so texts joined in the order they are
  // found would come out reversed.
  std::reverse(paths.begin(), paths.end());
  std::string want;
  // Built without calling the extractor: "v19999 v19998 ... v0", with no space after the last.
  for (int i = kMany - 1; i >= 0; --i) {
    want += 'v';
    want += std::to_string(i);
    if (i > 0) want += ' ';
  }
  EXPECT_EQ(Extract(Members(kMany), paths), want);
}

TEST(ExtractTextTest, DoneContextStopsTheRead) {
  std::stop_source cancelled;
  cancelled.request_stop();
  // One element named in 2,000 spellings of its index: every member of it
  // is looked up once per spelling, far longer than the deadline below.
  std::vector<std::string> spellings;
  for (int zeros = 1; zeros <= 2'000; ++zeros) {
    // No member is named plain "k" (they are k0, k1 and so on), so no spelling is ever satisfied
    // early. That leaves 2,000 spellings times 200,000 members, about 400 million lookups.
    spellings.push_back(std::string(zeros, '0') + ".k");
  }
  std::string wide = "[";
  // Cutting the first five characters, {"m":, leaves the object of members as element 0 of the
  // array, which is what the spellings of index 0 select. On an array "m.k1" selects nothing, but
  // the two rows using it expect an error before any text matters.
  wide += Members(200'000).substr(5);
  // The deadlines are set when this table is built, so the large payload is made beforehand and
  // its cost does not eat into the 50 ms.
  struct Case {
    std::string name;
    CallContext ctx;
    std::vector<std::string> paths;
    std::string want;
  } cases[] = {
      {"cancelled before",
       CallContext().WithStopToken(cancelled.get_token()),
       {"m.k1"},
       "context canceled"},
      {"deadline passed before",
       CallContext().WithDeadline(CallContext::Clock::now()),
       {"m.k1"},
       "context deadline exceeded"},
      {"deadline passes mid-read",
       CallContext().WithDeadline(CallContext::Clock::now() +
                                  std::chrono::milliseconds(50)),
       spellings, "context deadline exceeded"},
  };
  for (const Case& c : cases) {
    Result<std::string> text = ExtractText(c.ctx, wide, c.paths);
    ASSERT_FALSE(text.has_value()) << c.name;
    EXPECT_EQ(text.error().message(), c.want) << c.name;
  }
}

TEST(ExtractTextTest, TextsLongerThanTheLimitFail) {
  // A 1 MiB value selected again and again: by a repeated path (read once,
  // its text repeated) and by spellings of one index (each read).
  const std::string value(1 << 20, 'v');
  const std::string data = R"({"a": [")" + value + R"("]})";
  // Each text costs its 1,048,576 bytes plus a joining space, which makes this 31. One more shows
  // that the spaces count: 32 values alone are exactly the 33,554,432 bytes allowed, and the 31
  // spaces between them take the total past it.
  const size_t fits = kMaxExtractedTextBytes / (value.size() + 1);
  const auto repeated = [](size_t n, const std::string& path) {
    return std::vector<std::string>(n, path);
  };
  std::vector<std::string> spellings;
  // These are fits + 1 = 32 different paths, from "a.0" to "a." with 32 zeros, all naming the same
  // element, so their total is the same as in the failing repeated-path row.
  for (size_t zeros = 1; zeros <= fits + 1; ++zeros) {
    spellings.push_back("a." + std::string(zeros, '0'));
  }
  const std::string want = "text at the paths exceeds " +
                           std::to_string(kMaxExtractedTextBytes) + " bytes";
  struct Case {
    std::string name;
    std::vector<std::string> paths;
    bool fails;
  } cases[] = {
      {"repeated path within the limit", repeated(fits, "a.0"), false},
      {"repeated path past it", repeated(fits + 1, "a.0"), true},
      {"spellings of one index", spellings, true},
  };
  for (const Case& c : cases) {
    Result<std::string> text = ExtractText(CallContext(), data, c.paths);
    if (c.fails) {
      ASSERT_FALSE(text.has_value()) << c.name;
      EXPECT_EQ(text.error().message(), want) << c.name;
    } else {
      ASSERT_TRUE(text.has_value()) << c.name << ": " << text.error().message();
      // n texts need n - 1 spaces, hence the - 1: 31 * 1,048,577 - 1 = 32,505,886 bytes.
      EXPECT_EQ(text->size(), fits * (value.size() + 1) - 1) << c.name;
    }
  }
}

struct FormattedCase {
  std::string name;
  std::string data;
  std::string want;
};

// The capitalised-members row shows the order of choice. An empty "Text" gives way to "text" (a),
// a missing one too (b), an empty "Type" gives way to "type" while "Text" still beats "text" (c),
// and an element of another type takes its fallback (d).
TEST(ExtractPlainTextFromFormattedContentTest, ConcatenatesElementTexts) {
  // In the last row the first element is whole, yet the result is "" because the array around it
  // never closes. ExtractText differs here: it keeps texts found before the fault.
  const FormattedCase cases[] = {
      {"text, link and fallback, nothing between",
       R"({"elements":[{"type":"text","text":"Hello "},)"
       R"({"type":"link","text":"example","url":"https://e.x"},)"
       R"j({"type":"emoji","text":"ignored","fallback":":)"}]})j",
       "Hello example:)"},
      {"Elements is read, elements ignored",
       R"({"elements":[{"type":"text","text":"lower"}],)"
       R"("Elements":[{"Type":"text","Text":"upper"}]})",
       "upper"},
      {"an empty Elements array is still read",
       R"({"Elements":[],"elements":[{"type":"text","text":"x"}]})", ""},
      {"Elements that is no array falls back to elements",
       R"({"Elements":"[]","elements":[{"type":"text","text":"x"}]})", "x"},
      {"capitalised members first, lower-case when missing or empty",
       R"({"Elements":[{"Type":"text","Text":"","text":"a"},)"
       R"({"Type":"link","text":"b"},)"
       R"({"Type":"","type":"text","Text":"c","text":"no"},)"
       R"({"type":"mention","Fallback":"","fallback":"d"}]})",
       "abcd"},
      {"the kind is matched exactly",
       R"({"elements":[{"type":"Text","text":"no","fallback":"1"},)"
       R"({"type":"text ","text":"no","fallback":"2"},)"
       R"({"type":"te\u0078t","text":"3"},{"text":"no","fallback":"4"}]})",
       "1234"},
      {"texts in their string forms",
       R"({"elements":[{"type":"text","text":"\u00e9\n"},)"
       R"({"type":"text","text":4.50},{"type":"text","text":null},)"
       R"({"type":"text","text":{"k":1}}]})",
       "\xC3\xA9\n4.5{\"k\":1}"},
      {"elements that are not objects add nothing",
       R"({"elements":["text",1,null,["x"],{"type":"text","text":"y"}]})", "y"},
      {"first duplicate member",
       R"({"elements":[{"type":"text",)"
       R"("text":"1","text":"2"}]})",
       "1"},
      {"blanks around the document",
       "\n {\"elements\" : [ {\"type\" : \"text\", \"text\" : \"x\"} ] } \n",
       "x"},
      {"top-level array", R"([{"elements":[{"type":"text","text":"x"}]}])", ""},
      {"no elements member", R"({"Text":"x"})", ""},
      {"empty document", "", ""},
      {"an unclosed elements array is not read",
       R"({"elements":[{"type":"text","text":"x"},{"type":"text","te)", ""},
  };
  for (const FormattedCase& c : cases) {
    EXPECT_EQ(ExtractPlainTextFromFormattedContent(c.data), c.want) << c.name;
  }
}

// The runs of 1 MiB of open brackets and braces, at the top level, as the elements value and
// inside the elements array, would also exhaust the stack of a reader that recursed once per
// level.
TEST(ExtractPlainTextFromFormattedContentTest, MalformedInputEndsQuietly) {
  const std::string inputs[] = {
      std::string(1 << 20, '['),
      R"({"elements":)" + std::string(1 << 20, '['),
      R"({"elements":[)" + std::string(1 << 20, '{'),
      "\xff\xfe\x00{\"elements\":[\"\xc3",
      R"({"elements":[{"type":"text","text":"unclosed)",
  };
  for (const std::string& input : inputs) {
    EXPECT_EQ(ExtractPlainTextFromFormattedContent(input), "");
  }
}

}  // namespace
}  // namespace cryptoengine::json
