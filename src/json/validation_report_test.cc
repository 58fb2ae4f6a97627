/*
 * Runs validateJSON end to end on literal payloads and schemas, without stubs for the parser,
 * compiler or validator. Cases that should give a report go through MustReport; those that should
 * fail, or give no report, call validateJSON directly and look at the result. Failure messages are
 * matched by prefix or fragment, which pins the stage that failed while leaving the wording of the
 * cause free.
 */
#include "json/validation_report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace cryptoengine::json {
namespace {

using testing::AllOf;
using testing::Contains;
using testing::Field;
using testing::HasSubstr;
using testing::StartsWith;

// Matches an entry by path and keyword only; the message is left to separate checks.
auto Entry(std::string path, std::string keyword) {
  return AllOf(Field(&ValidationError::Path, path),
               Field(&ValidationError::Keyword, keyword));
}

// The checks are non-fatal because a function that returns a value cannot use ASSERT. After a
// failed check the caller gets a default report with Valid false, so its own EXPECT_FALSE may
// pass, but the test is already marked as failed.
ValidationReport MustReport(std::string_view payload, std::string_view schema) {
  auto r = validateJSON(CallContext(), payload, schema);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(r.has_value() && r->has_value());
  return r.has_value() && r->has_value() ? **r : ValidationReport{};
}

// The payload is not JSON, so parsing it would show up as a report with a "parse" entry; an empty
// optional shows that this stage was not reached.
TEST(ValidateJSON, BlankSchemaGivesNoReportAndParsesNothing) {
  for (std::string_view schema : {"", " ", "\n\t \r\n"}) {
    auto r = validateJSON(CallContext(), "not json at all", schema);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->has_value()) << "schema " << testing::PrintToString(schema);
  }
}

TEST(ValidateJSON, SchemaThatIsNotJSONFails) {
  auto r = validateJSON(CallContext(), "{}", "{\"type\": ");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrKind::kInvalidJSONSchema));
  EXPECT_THAT(r.error().message(),
              StartsWith("invalid JSON schema: invalid JSON: "));
  EXPECT_EQ(ErrInvalidJSONSchema().message(), "invalid JSON schema");
}

// Each schema here is well-formed JSON and registers without error, so the expected prefix places
// the failure in the compile stage. References to other documents fail there too, whatever their
// scheme.
TEST(ValidateJSON, UnusableSchemasFailCompilation) {
  const char* schemas[] = {
      R"({"type": 5})",
      R"({"minLength": -1})",
      R"js({"pattern": "(a)\\1"})js",  // back-reference
      R"js({"pattern": "a(?=b)"})js",  // look-ahead
      R"({"$ref": "other.json"})",     // another document
      R"({"$ref": "file:///etc/passwd"})",
      R"({"$ref": "https://example.com/schema.json"})",
      R"({"$ref": "#/$defs/missing"})",
      R"({"$schema": "https://example.com/my-meta", "type": "object"})",
      R"({"$schema": "http://json-schema.org/draft-04/schema#",
          "items": true})",  // no boolean schemas before draft-06
      R"([])",
  };
  for (const char* schema : schemas) {
    auto r = validateJSON(CallContext(), "{}", schema);
    ASSERT_FALSE(r.has_value()) << schema;
    EXPECT_TRUE(r.error().Is(ErrKind::kInvalidJSONSchema));
    EXPECT_THAT(r.error().message(),
                StartsWith("invalid JSON schema: compilation failed: "))
        << schema;
  }
}

// Two subschemas claim the anchor "x", which is caught while the resource is added, before
// compilation starts.
TEST(ValidateJSON, DuplicateIdentifiersFailRegistration) {
  auto r =
      validateJSON(CallContext(), "{}", R"({"$defs": {"a": {"$anchor": "x"},
                                            "b": {"$anchor": "x"}}})");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrKind::kInvalidJSONSchema));
  EXPECT_THAT(r.error().message(),
              StartsWith("invalid JSON schema: add resource failed: "));
}

// Covers empty, unclosed, trailing-comma, out-of-range and trailing-text payloads. The schema asks
// for an object, yet no "type" entry appears, since validation does not run on a payload that
// failed to parse.
TEST(ValidateJSON, PayloadThatIsNotJSONGivesOneParseEntry) {
  for (std::string_view payload : {"", "{", "{\"a\": 1,}", "1e400", "[1] x"}) {
    ValidationReport report = MustReport(payload, R"({"type": "object"})");
    EXPECT_FALSE(report.Valid);
    ASSERT_EQ(report.Errors.size(), 1u) << payload;
    EXPECT_THAT(report.Errors[0], Entry("$", "parse"));
    EXPECT_THAT(report.Errors[0].Message, StartsWith("invalid JSON: "));
  }
}

// The outer "items" is a property name and the inner one the keyword that applies to the elements
// of that property's array.
TEST(ValidateJSON, ValidPayloadGivesEmptyReport) {
  ValidationReport report =
      MustReport(R"({"name": "x", "items": ["a"]})",
                 R"({"type": "object", "required": ["name"],
          "properties": {"items": {"items": {"type": "string"}}}})");
  EXPECT_TRUE(report.Valid);
  EXPECT_TRUE(report.Errors.empty());
}

// Three violations are planted: "name" is missing, the id 1 is not a string, and item 0 is the
// number 7. The id fails through a reference and so gives two entries at one path, "$ref" and
// "type"; minLength adds none, as it applies to strings only.
TEST(ValidateJSON, ViolationsGiveRootEntryThenOnePerNode) {
  ValidationReport report =
      MustReport(R"({"user": {"id": 1}, "items": [7, "b"]})",
                 R"({"required": ["name"],
          "properties": {
            "user": {"properties": {"id": {"$ref": "#/$defs/id"}}},
            "items": {"items": {"type": "string"}}},
          "$defs": {"id": {"type": "string", "minLength": 3}}})");
  EXPECT_FALSE(report.Valid);
  // Fatal, because Errors[0] is read below.
  ASSERT_GE(report.Errors.size(), 4u);
  EXPECT_THAT(report.Errors[0], Entry("$", "unknown"));
  EXPECT_THAT(report.Errors, Contains(Entry("$", "required")));
  EXPECT_THAT(report.Errors, Contains(Entry("/items/0", "type")));
  EXPECT_THAT(report.Errors, Contains(Entry("/user/id", "$ref")));
  EXPECT_THAT(report.Errors, Contains(Entry("/user/id", "type")));
  // The root's message covers the nested causes.
  EXPECT_THAT(report.Errors[0].Message, HasSubstr("name"));
  EXPECT_THAT(report.Errors[0].Message, HasSubstr("/items/0"));
  // A node comes before its causes: "$ref" precedes the type failure below it.
  auto pos = [&](std::string path, std::string keyword) {
    for (size_t i = 0; i < report.Errors.size(); ++i) {
      if (report.Errors[i].Path == path &&
          report.Errors[i].Keyword == keyword) {
        return i;
      }
    }
    // An absent entry ranks past the end. A missing "$ref" entry therefore fails the comparison
    // below, and a missing "type" entry is caught by the Contains check above.
    return report.Errors.size();
  };
  EXPECT_LT(pos("/user/id", "$ref"), pos("/user/id", "type"));
}

TEST(ValidateJSON, DraftComesFromSchemaKeyword) {
  // draft-04 reads a boolean exclusiveMaximum; 2020-12 (the default) needs a
  // number there.
  constexpr const char* kDraft4 =
      R"({"$schema": "http://json-schema.org/draft-04/schema#",
          "maximum": 5, "exclusiveMaximum": true})";
  // With the boolean form 5 itself is excluded, so 5 fails and 4.5 passes. Without "$schema" the
  // same keywords do not compile, which gives an error and no report.
  EXPECT_FALSE(MustReport("5", kDraft4).Valid);
  EXPECT_TRUE(MustReport("4.5", kDraft4).Valid);
  EXPECT_FALSE(validateJSON(CallContext(), "5",
                            R"({"maximum": 5, "exclusiveMaximum": true})")
                   .has_value());
}

TEST(ValidateJSON, NumbersCompareExactly) {
  // 0.0075 is exactly 75 times 0.0001 and 0.00751 is 75.1 times it; none of these decimals has an
  // exact binary double, so a floating-point division could not be relied on here.
  EXPECT_TRUE(MustReport("0.0075", R"({"multipleOf": 0.0001})").Valid);
  EXPECT_FALSE(MustReport("0.00751", R"({"multipleOf": 0.0001})").Valid);
  // 1 and 1.0 are the same number, so the arrays are equal, and for uniqueItems below the two
  // elements are duplicates.
  EXPECT_TRUE(MustReport("[1, 1.0]", R"({"const": [1.0, 1]})").Valid);
  EXPECT_FALSE(MustReport("[1, 1.0]", R"({"uniqueItems": true})").Valid);
  // The two integers differ by 1, but doubles of this size are 2,048 apart and both round to the
  // same one.
  EXPECT_FALSE(
      MustReport("12345678901234567891", R"({"maximum": 12345678901234567890})")
          .Valid);
}

// These schemas compile; the loop only shows during validation, where the references return to the
// same schema without moving to another part of the payload. The outcome is thus a report, not an
// error.
TEST(ValidateJSON, ReferenceLoopsFailInsteadOfRecursing) {
  for (
      const char* schema : {
          R"({"$ref": "#"})",
          R"({"$defs": {"a": {"$ref": "#/$defs/b"}, "b": {"$ref": "#/$defs/a"}},
               "$ref": "#/$defs/a"})",
          R"({"$schema": "http://json-schema.org/draft-07/schema#",
               "definitions": {"a": {"allOf": [{"$ref": "#"}]}},
               "$ref": "#/definitions/a"})",
      }) {
    ValidationReport report = MustReport("{}", schema);
    EXPECT_FALSE(report.Valid) << schema;
    EXPECT_THAT(report.Errors, Contains(Field(&ValidationError::Message,
                                              HasSubstr("loops back"))))
        << schema;
  }
}

TEST(ValidateJSON, HostileDepthAndSizeStayBounded) {
  // Nesting beyond the parser's limit: a parse entry, not a crash.
  std::string deep(1'000'000, '[');
  ValidationReport report = MustReport(deep, "{}");
  EXPECT_THAT(report.Errors, Contains(Entry("$", "parse")));
  // The same kind of nesting in the schema is an error instead of a report.
  EXPECT_FALSE(
      validateJSON(CallContext(), "{}", std::string(100'000, '[')).has_value());

  // A recursive schema over the deepest payload the parser accepts.
  std::string nested =
      std::string(kMaxNestingDepth, '[') + std::string(kMaxNestingDepth, ']');
  // Unlike the loops above, each turn of this reference goes one array deeper, so it ends with the
  // payload.
  EXPECT_TRUE(
      MustReport(nested, R"({"type": "array", "items": {"$ref": "#"}})").Valid);

  // A schema whose evaluation doubles at every level stops at the step limit.
  std::string schema = R"({"$defs": {"d0": {"type": "number"})";
  // Each level refers twice to the one below, so d40 would need 2^40, about 1.1 trillion,
  // evaluations of d0 from a schema of only 41 definitions.
  for (int i = 1; i <= 40; ++i) {
    schema += ", \"d" + std::to_string(i) +
              "\": {\"allOf\": [{\"$ref\": \"#/$defs/d" +
              std::to_string(i - 1) + "\"}, {\"$ref\": \"#/$defs/d" +
              std::to_string(i - 1) + "\"}]}";
  }
  schema += R"(}, "$ref": "#/$defs/d40"})";
  // The payload is a number and satisfies d0, so an invalid report can only come from the step
  // limit.
  report = MustReport("1", schema);
  EXPECT_FALSE(report.Valid);
  EXPECT_THAT(report.Errors, Contains(Field(&ValidationError::Message,
                                            HasSubstr("validation stopped"))));
}

// The reference resolves although the caller supplies no such document. The payloads are
// themselves schemas here, and 5 is not a legal value for "type".
TEST(ValidateJSON, MetaSchemasAreAvailableAsReferences) {
  constexpr const char* kSchema =
      R"({"$ref": "http://json-schema.org/draft-07/schema#"})";
  EXPECT_TRUE(MustReport(R"({"type": "string"})", kSchema).Valid);
  EXPECT_FALSE(MustReport(R"({"type": 5})", kSchema).Valid);
}

}  // namespace
}  // namespace cryptoengine::json
