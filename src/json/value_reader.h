// Reading JSON values in place, without a document tree. A value is named by
// its JSON text: a view into the document from its first byte to its last,
// quotes and brackets included. Only the values a caller asks for are decoded.
//
// Nothing is validated. Every function reads only inside the text it is
// given, never recurses, and takes time linear in the bytes it reads whatever
// the nesting depth. Malformed input reads as whatever its well-formed prefix
// holds; a string or container that is not closed is no value. Blanks are all
// bytes up to 0x20.
#ifndef CRYPTO_ENGINE_JSON_VALUE_READER_H_
#define CRYPTO_ENGINE_JSON_VALUE_READER_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace cryptoengine::json {

// The index of the first byte at or after `pos` that is not a blank.
size_t SkipBlanks(std::string_view text, size_t pos);

inline constexpr size_t kUnclosed = std::string_view::npos;

// The index just past the value whose first byte is text[pos]: past the
// closing quote of a string, past the bracket that closes a container (strings
// inside are skipped; "[" and "{" nest alike), or past the run of a scalar
// (at least one byte, up to a blank or one of , : [ ] { "). kUnclosed when a
// string or container is not closed before the end of `text`.
// REQUIRES: pos < text.size().
size_t ValueEnd(std::string_view text, size_t pos);

// The index just past the bracket at or after `pos` that closes the `depth`
// containers open at `pos` (strings skipped), or kUnclosed.
size_t SkipToClose(std::string_view text, size_t pos, size_t depth);

// One step of a walk over the body of an object or array.
struct Step {
  enum Kind { kItem, kEnd, kMalformed };
  Kind kind;
  size_t pos;            // kItem: first byte of the value; kEnd: past the close
  std::string_view key;  // kItem of an object: the key's raw text
};

// Reads the member of an object that follows `pos` (just past the "{", or
// just past the previous member's value). Commas and blanks before a member
// are passed over; a key without ":" and a value is malformed.
Step NextMember(std::string_view text, size_t pos);

// Reads the element of an array that follows `pos` (just past the "[", or
// just past the previous element). Commas and blanks before it are passed
// over; "}" or ":" where an element belongs is malformed.
Step NextElement(std::string_view text, size_t pos);

// Whether the raw key text `raw` (between the quotes, as written) decodes to
// `name`. `scratch` holds the decoded text of a key with escapes.
bool KeyEquals(std::string_view raw, std::string_view name,
               std::string& scratch);

// The JSON text of the value of the first member of the object at the start
// of `text` whose key decodes to `name`; nullopt when there is none before
// the object ends or turns malformed or unclosed, or when `text` does not
// start with "{". Bytes after the object are not read.
std::optional<std::string_view> FindMember(std::string_view text,
                                           std::string_view name);

inline bool IsArray(std::string_view value) {
  return !value.empty() && value.front() == '[';
}

// Calls fn(element) with the JSON text of each element of the array at the
// start of `text`, in order, up to the first malformed or unclosed one; does
// nothing when `text` does not start with "[".
template <typename F>
void ForEachElement(std::string_view text, F&& fn) {
  if (!IsArray(text)) return;
  size_t pos = 1;
  for (;;) {
    Step step = NextElement(text, pos);
    if (step.kind != Step::kItem) return;
    pos = ValueEnd(text, step.pos);
    if (pos == kUnclosed) return;
    fn(text.substr(step.pos, pos - step.pos));
  }
}

// The text that the value `value` (its JSON text) stands for:
//   string            its content with escapes decoded
//   -?[0-9]+          the number as written
//   other numbers     shortest round-trip decimal without exponent (1.50 is
//                     1.5, 1e3 is 1000); one out of range stays as written
//   true, false       "true", "false"
//   null, no value    empty
//   object, array     the JSON text as written
// Other scalars (not JSON) come back as written. The result views `value` or
// `scratch`.
std::string_view StringForm(std::string_view value, std::string& scratch);

}  // namespace cryptoengine::json

#endif  // CRYPTO_ENGINE_JSON_VALUE_READER_H_
