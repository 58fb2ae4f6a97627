// Records of the search operations. Search artefacts are made under the
// storage key: hashed tokens (44 characters of base64 each), and PostgreSQL
// tsvector / tsquery text whose lexemes are deterministically sealed tokens
// in base64, written between single quotes without escaping (base64 has no
// quote, backslash or blank).
#ifndef CRYPTO_ENGINE_SERVICE_SEARCH_H_
#define CRYPTO_ENGINE_SERVICE_SEARCH_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "json/text_extract.h"

namespace cryptoengine::service {

// The most bytes of search artefacts one call gives: the hashed tokens of a
// list in all, or one tsvector / tsquery text. As much as the text they are
// made from may hold; beyond it a call fails (ErrSearchArtefactsTooLarge)
// before its memory grows further.
inline constexpr size_t kMaxSearchArtefactBytes = json::kMaxExtractedTextBytes;

// The kind of tsvector / tsquery. The numbers are the contract's; an
// operation given any other number fails with "unknown tsquery type: <n>".
enum class TsqueryType : int32_t {
  kUnspecified = 0,
  // The first 30 letters and digits, one lexeme per character, with
  // positions: a query matches texts that begin with its characters.
  kSpelling = 1,
  // Whole-word stems without positions: a query needs all its stems.
  kWords = 2,
};

struct TsqueryResult {
  std::string Tsquery;
};

// The artefacts of a stored payload. A value at a path that does not open is
// indexed as the stub text; `StubSubstitutions` counts such values.
struct TokenizeContentResult {
  std::vector<std::string> Tokens;
  int64_t StubSubstitutions = 0;
};

struct TsvectorResult {
  std::string Tsvector;
  int64_t StubSubstitutions = 0;
};

// One hit of the caller's search.
struct EncryptedMessage {
  std::string ID;
  std::string Data;                    // the stored payload, JSON
  std::vector<std::string> JSONPaths;  // values sealed under the storage key
};

struct SearchResultItem {
  std::string MessageID;
  std::vector<std::string> Highlights;  // "start:end" in snippet characters
  std::string Snippet;  // the plain snippet sealed under the storage key
};

}  // namespace cryptoengine::service

#endif  // CRYPTO_ENGINE_SERVICE_SEARCH_H_
