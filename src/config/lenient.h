// Lenient conversion of one key-tree value into a Config field.
//
// Text converts into numbers and booleans ("7000", "0x1f", "true", "T", "0";
// empty text is 0 or false), literals convert into text (7000 -> "7000",
// true -> "1"), floats truncate into integers, booleans count as 1 and 0.
// Durations read text in the "1m30s" notation and take a bare integer literal
// as nanoseconds. Lists take a sequence of scalars or one text split at every
// comma (empty text: no entries). Negative values never fill unsigned fields
// and out-of-range values never wrap.
//
// Each Assign takes a value that is not null, sets `out` and returns success,
// or leaves `out` alone and fails with the reason, e.g.
// `cannot parse "abc" as unsigned integer`.
#ifndef CRYPTO_ENGINE_CONFIG_LENIENT_H_
#define CRYPTO_ENGINE_CONFIG_LENIENT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "config/config.h"
#include "config/key_tree.h"

namespace cryptoengine::config {

Status Assign(const Node& value, std::string& out);
Status Assign(const Node& value, bool& out);
Status Assign(const Node& value, uint64_t& out);
Status Assign(const Node& value, uint32_t& out);
Status Assign(const Node& value, int64_t& out);
Status Assign(const Node& value, double& out);
Status Assign(const Node& value, Duration& out);
Status Assign(const Node& value, std::vector<std::string>& out);
// A list of sections, each with the lists "callers" and "methods".
Status Assign(const Node& value, std::vector<GRPCAuthorizationRule>& out);

// How a value appears in a reason: quoted text, a literal as written, or
// "a list" / "a section".
std::string Describe(const Node& value);

}  // namespace cryptoengine::config

#endif  // CRYPTO_ENGINE_CONFIG_LENIENT_H_
