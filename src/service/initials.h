// Initials as of a person's name: at most two upper-case letters or digits.
#ifndef CRYPTO_ENGINE_SERVICE_INITIALS_H_
#define CRYPTO_ENGINE_SERVICE_INITIALS_H_

#include <string>
#include <string_view>

namespace cryptoengine::service {

// Words are split at Unicode white space; each word keeps its first two
// letters or numbers (general categories L and N), upper-cased by the simple
// case mapping, skipping punctuation, symbols and marks; words that keep
// nothing are dropped. One word gives its kept characters; two or more give
// the first kept character of the first and of the last word. Invalid UTF-8
// reads as U+FFFD.
//   "alpha beta gamma" -> "AG", "omega" -> "OM", "- abc -" -> "AB", "42" ->
//   "42"
std::string ComputeInitials(std::string_view text);

// The first two letters or numbers of `word`, upper-cased (UTF-8).
std::string getFirstValidRunes(std::string_view word);

}  // namespace cryptoengine::service

#endif  // CRYPTO_ENGINE_SERVICE_INITIALS_H_
