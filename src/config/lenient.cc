/*
 * Turns one parsed tree value into a typed field by switching on how the value was written. The
 * numeric overloads share AssignParsed, which runs a text parser and turns its error into a
 * reason, and the unsigned ones also share the kind and range rules of AssignUnsigned. The string
 * list overload converts its elements through the string overload, and the authorization rules use
 * the string list overload, so a reason gains its element number on the way up. Results are
 * checked or built in a local before the write, which is how a failed conversion leaves the
 * caller's field as it was.
 */
#include "config/lenient.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <string_view>
#include <utility>

#include "common/quote.h"
#include "config/duration.h"
#include "config/numbers.h"

namespace cryptoengine::config {
namespace {

using Kind = Node::Kind;

std::unexpected<Error> CannotParse(const Node& value, std::string_view type) {
  return Fail(fmt::format("cannot parse {} as {}", Describe(value), type));
}

std::unexpected<Error> OutOfRange(const Node& value, std::string_view type) {
  return Fail(fmt::format("{} is out of range for {}", Describe(value), type));
}

// Only kRange is reported as out of range; any other parser error says that the text cannot be
// parsed.
std::unexpected<Error> NumberFailure(const Node& value, NumberError error,
                                     std::string_view type) {
  return error == NumberError::kRange ? OutOfRange(value, type)
                                      : CannotParse(value, type);
}

// For a kind that has no conversion to the target at all, such as a list given for a number.
// CannotParse is for a fitting kind with unusable contents.
std::unexpected<Error> Expected(const Node& value, std::string_view type) {
  return Fail(fmt::format("expected {}, got {}", type, Describe(value)));
}

// A number written as text or as an integer literal: empty text reads as
// zero, anything else goes through `parse`.
template <typename T, typename Parse>
Status AssignParsed(const Node& value, Parse parse, std::string_view type,
                    T& out) {
  // Tested before `parse` runs, so the parsers are never asked about empty text.
  if (value.text.empty()) {
    out = 0;
    return {};
  }
  const auto parsed = parse(value.text);
  if (!parsed) return NumberFailure(value, parsed.error(), type);
  out = *parsed;
  return {};
}

// Unsigned fields of at most `max`.
Status AssignUnsigned(const Node& value, uint64_t max, std::string_view type,
                      uint64_t& out) {
  switch (value.kind) {
    case Kind::kText:
    case Kind::kInt:
      // A negative literal is refused here as out of range, before the parser sees it. Negative
      // text is left to ParseUnsigned, whose error picks the reason.
      if (value.kind == Kind::kInt && value.text.starts_with('-')) {
        return OutOfRange(value, type);
      }
      return AssignParsed(
          value, [max](std::string_view t) { return ParseUnsigned(t, max); },
          type, out);
    case Kind::kFloat: {
      // max + 1 is a power of two, exact as a double.
      const double limit = static_cast<double>(max) + 1.0;
      // Written as "not in range" so that NaN, which fails both comparisons, is refused as well;
      // converting it or an oversized value to an integer would be undefined. With a 32-bit max
      // the limit is 4294967296, so 4294967295.9 passes and truncates to 4294967295, while -0.5 is
      // refused although it would truncate to 0.
      if (!(value.number >= 0 && value.number < limit)) {
        return OutOfRange(value, type);
      }
      out = static_cast<uint64_t>(value.number);
      return {};
    }
    case Kind::kBool:
      out = value.flag ? 1 : 0;
      return {};
    default:
      return Expected(value, type);
  }
}

}  // namespace

std::string Describe(const Node& value) {
  switch (value.kind) {
    case Kind::kText:
      return Quote(value.text);
    case Kind::kList:
      return "a list";
    case Kind::kMap:
      return "a section";
    case Kind::kNull:
      return "null";
    // Integers, floats and booleans already carry their printable form in `text`.
    default:
      return value.text;
  }
}

Status Assign(const Node& value, std::string& out) {
  switch (value.kind) {
    case Kind::kText:
    case Kind::kInt:
    case Kind::kFloat:
      out = value.text;
      return {};
    case Kind::kBool:
      // The node's own text would be "true" or "false"; the digit is used instead, and the boolean
      // overload reads it back as the same value.
      out = std::string(1, value.flag ? '1' : '0');
      return {};
    default:
      return Expected(value, "text");
  }
}

Status Assign(const Node& value, bool& out) {
  static constexpr std::string_view kType = "boolean";
  switch (value.kind) {
    case Kind::kText: {
      const std::string& t = value.text;
      // Only these exact spellings count: "tRUE" or " true" with a space fails.
      if (t.empty() || t == "0" || t == "f" || t == "F" || t == "false" ||
          t == "FALSE" || t == "False") {
        out = false;
      } else if (t == "1" || t == "t" || t == "T" || t == "true" ||
                 t == "TRUE" || t == "True") {
        out = true;
      } else {
        return CannotParse(value, kType);
      }
      return {};
    }
    case Kind::kInt:
      // Compares the digits without parsing them, so an integer too large for any field is still
      // true and cannot fail on range.
      out = value.text != "0";
      return {};
    case Kind::kFloat:
      // NaN is unequal to 0 and therefore true.
      out = value.number != 0;
      return {};
    case Kind::kBool:
      out = value.flag;
      return {};
    default:
      return Expected(value, kType);
  }
}

Status Assign(const Node& value, uint64_t& out) {
  return AssignUnsigned(value, std::numeric_limits<uint64_t>::max(),
                        "unsigned integer", out);
}

Status Assign(const Node& value, uint32_t& out) {
  uint64_t wide = 0;
  // The 32-bit bound is applied while the value is still 64 bits wide, so the cast below loses
  // nothing: 4294967296 fails here instead of becoming 0.
  Status assigned = AssignUnsigned(value, std::numeric_limits<uint32_t>::max(),
                                   "unsigned 32-bit integer", wide);
  if (assigned) out = static_cast<uint32_t>(wide);
  return assigned;
}

Status Assign(const Node& value, int64_t& out) {
  static constexpr std::string_view kType = "integer";
  switch (value.kind) {
    case Kind::kText:
    case Kind::kInt:
      return AssignParsed(value, ParseSigned, kType, out);
    case Kind::kFloat: {
      constexpr double kLimit = 9223372036854775808.0;  // 2^63
      // The bounds are uneven because -2^63 fits an int64_t and 2^63 does not; 2^63 - 1 has no
      // exact double, so the upper test is a strict "less than". The negation also catches NaN.
      if (!(value.number >= -kLimit && value.number < kLimit)) {
        return OutOfRange(value, kType);
      }
      out = static_cast<int64_t>(value.number);
      return {};
    }
    case Kind::kBool:
      out = value.flag ? 1 : 0;
      return {};
    default:
      return Expected(value, kType);
  }
}

Status Assign(const Node& value, double& out) {
  static constexpr std::string_view kType = "number";
  switch (value.kind) {
    case Kind::kText:
    case Kind::kInt:
      return AssignParsed(value, ParseFloat, kType, out);
    case Kind::kFloat:
      // No range applies to this field, so infinities and NaN pass through.
      out = value.number;
      return {};
    case Kind::kBool:
      out = value.flag ? 1 : 0;
      return {};
    default:
      return Expected(value, kType);
  }
}

Status Assign(const Node& value, Duration& out) {
  // Environment overrides are stored as text, so they take this branch even where the file has a
  // bare literal.
  if (value.kind == Kind::kText) {
    Result<Duration> parsed = ParseDuration(value.text);
    if (!parsed) return Fail(parsed.error());
    out = *parsed;
    return {};
  }
  // Any other scalar is a count of nanoseconds.
  int64_t nanos = 0;
  if (value.IsScalar()) {
    // Goes through the int64_t overload, so 1.5 truncates to one nanosecond and true counts as
    // one.
    if (Status counted = Assign(value, nanos); !counted) return counted;
    out = Duration{nanos};
    return {};
  }
  return Expected(value, "duration");
}

Status Assign(const Node& value, std::vector<std::string>& out) {
  switch (value.kind) {
    case Kind::kText: {
      std::vector<std::string> parts;
      // Without this test the split would turn empty text into a list with one empty entry.
      if (!value.text.empty()) {
        std::string_view rest = value.text;
        // Pieces are kept exactly as written, without trimming or dropping: "a, b," gives "a", "
        // b" and "".
        for (size_t comma; (comma = rest.find(',')) != std::string_view::npos;
             rest.remove_prefix(comma + 1)) {
          parts.emplace_back(rest.substr(0, comma));
        }
        parts.emplace_back(rest);
      }
      out = std::move(parts);
      return {};
    }
    case Kind::kList: {
      // Sized up front so that a null element keeps its place as an empty string: [a, null, b]
      // gives "a", "", "b".
      std::vector<std::string> items(value.items.size());
      for (size_t i = 0; i < value.items.size(); ++i) {
        const Node& item = value.items[i];
        if (item.kind == Kind::kNull) continue;
        if (Status assigned = Assign(item, items[i]); !assigned) {
          return Fail(assigned.error().Wrap(fmt::format("element {}", i)));
        }
      }
      out = std::move(items);
      return {};
    }
    case Kind::kMap:
      return Expected(value, "a list");
    default: {
      // A lone number or boolean becomes a list of one, so 7000 gives "7000".
      std::string single;
      if (Status assigned = Assign(value, single); !assigned) return assigned;
      out = {std::move(single)};
      return {};
    }
  }
}

Status Assign(const Node& value, std::vector<GRPCAuthorizationRule>& out) {
  if (value.kind != Kind::kList) return Expected(value, "a list of rules");
  std::vector<GRPCAuthorizationRule> rules(value.items.size());
  for (size_t i = 0; i < value.items.size(); ++i) {
    const Node& item = value.items[i];
    if (item.kind != Kind::kMap) {
      return Fail(fmt::format("element {}: expected a section, got {}", i,
                              Describe(item)));
    }
    // The pointers lead into `rules`, which must not change size while they are in use. The keys
    // are lower case because maps store them that way.
    const std::pair<const char*, std::vector<std::string>*> lists[] = {
        {"callers", &rules[i].Callers}, {"methods", &rules[i].Methods}};
    for (const auto& [key, list] : lists) {
      const Node* entry = item.Find(key);
      // An absent or null list leaves that part of the rule empty and is not an error.
      if (entry == nullptr || entry->kind == Kind::kNull) continue;
      if (Status assigned = Assign(*entry, *list); !assigned) {
        return Fail(
            assigned.error().Wrap(fmt::format("element {} {}", i, key)));
      }
    }
  }
  // Replaces the whole previous list, and only once every rule has converted.
  out = std::move(rules);
  return {};
}

}  // namespace cryptoengine::config
