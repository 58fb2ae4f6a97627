// Plain text taken out of JSON message payloads for indexing, search snippets
// and inspection. Both functions read the payload in place (all paths in one
// forward scan, skipping the containers no path reads; only the selected
// values are decoded) and end on any input, malformed or deeply nested.
// ExtractText looks each member or element up among the paths' next
// segments, so its cost per item does not grow with the number of paths
// (only with the number of ways the paths spell one array element: "#",
// "1", "01"...); it looks at the call's context every few thousand steps.
// Values become text by StringForm (value_reader.h).
//
// Thread-safe: a call keeps no shared state.
#ifndef CRYPTO_ENGINE_JSON_TEXT_EXTRACT_H_
#define CRYPTO_ENGINE_JSON_TEXT_EXTRACT_H_

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "common/call_context.h"
#include "common/error.h"

namespace cryptoengine::json {

// The longest text ExtractText gives. A payload's own texts are no longer
// than the payload, which the request size limit keeps well below this; only
// paths that select one value many times over come near it.
inline constexpr size_t kMaxExtractedTextBytes = size_t{32} << 20;

// The texts at `paths`, in path order, joined by single spaces. A path whose
// value is an array contributes each element's text; empty texts (null, "",
// nothing selected) contribute nothing. Empty `data` or `paths` gives "".
//
// A path is split at every "." and read from the top-level value:
//   on an object  a segment selects the first member whose key decodes to it;
//                 when the rest of the path selects nothing inside it, later
//                 members with that key are tried ("#" is a key like others)
//   on an array   digits select the element at that index; "#" as the last
//                 segment selects the element count; "#" followed by more
//                 applies the rest to every element and selects the array of
//                 what they give (elements giving nothing left out), so a
//                 second "#" gives an array of arrays, written as JSON text
//   on a scalar   any segment selects nothing
// On malformed input a path keeps what it found before the point where its
// own reading met the fault (an unfinished "#" array text is dropped).
// Failures: "text at the paths exceeds <kMaxExtractedTextBytes> bytes" when
// the joined texts would be longer (paths can select one large value many
// times over); the context's error, once `ctx` is cancelled or past its
// deadline.
Result<std::string> ExtractText(const CallContext& ctx, std::string_view data,
                                std::span<const std::string> paths);

// The plain text of a formatted-content document: an object whose array
// "Elements" (or, when that is missing or no array, "elements") lists typed
// elements. Each element adds, with nothing in between, the text of its
// "Text" member when its "Type" is exactly "text" or "link", else that of its
// "Fallback"; each of these keys falls back to its lower-case form when the
// member is missing or its text empty. Anything else gives "".
std::string ExtractPlainTextFromFormattedContent(std::string_view data);

}  // namespace cryptoengine::json

#endif  // CRYPTO_ENGINE_JSON_TEXT_EXTRACT_H_
