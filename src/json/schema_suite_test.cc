// Conformance over the official JSON Schema test suite: every required
// (non-optional) test file of draft-04, draft-06, draft-07, 2019-09 and
// 2020-12. Cases whose schema needs a document from outside itself (the
// suite's remote server, http://localhost:1234/) are skipped, since the
// validator never loads outside documents; every other exclusion is listed
// in kExcluded with its reason. Prints pass/total per draft.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "json/schema_compiler.h"
#include "json/schema_document.h"
#include "json/schema_validator.h"

namespace cryptoengine::json {
namespace {

namespace fs = std::filesystem;

// An entry leaves out every test of its group, because the match is made once per group and not
// per test; `reason` is for the reader and takes no part in the match.
struct Exclusion {
  std::string_view file;   // e.g. "draft2020-12/ref.json"
  std::string_view group;  // description of the schema group
  std::string_view reason;
};

// Cases left out on purpose, beyond those needing remote documents. None
// at present: every other required case passes.
constexpr std::array<Exclusion, 0> kExcluded = {};

// Both fields must match exactly. `file` is the draft directory, a slash and the file name, so
// leaving a group out of one draft keeps it running in the others.
bool Excluded(std::string_view file, std::string_view group) {
  return std::any_of(
      kExcluded.begin(), kExcluded.end(),
      [&](const Exclusion& e) { return e.file == file && e.group == group; });
}

fs::path SuiteDir() {
  const char* env = std::getenv("CRYPTO_ENGINE_TESTDATA_DIR");
  // The environment variable wins over the macro of the same name set at build time, but an empty
  // variable counts as unset.
  fs::path base = env && *env ? env : CRYPTO_ENGINE_TESTDATA_DIR;
  return base / "json-schema-test-suite" / "tests";
}

// A file that cannot be opened gives an empty string, not an error. Binary mode keeps the bytes as
// they are on disk.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct DraftCase {
  std::string_view dir;
  Draft draft;
};

class SuiteTest : public testing::TestWithParam<DraftCase> {};

TEST_P(SuiteTest, RequiredCasesPass) {
  const DraftCase& param = GetParam();
  fs::path dir = SuiteDir() / param.dir;
  // A machine without the suite skips this draft instead of failing it.
  if (!fs::is_directory(dir)) {
    GTEST_SKIP() << "JSON Schema test suite not found at " << dir;
  }
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.is_regular_file() && entry.path().extension() == ".json") {
      files.push_back(entry.path());
    }
  }
  // Directory iteration has no defined order; sorting keeps the failure list the same from run to
  // run.
  std::sort(files.begin(), files.end());
  size_t passed = 0, total = 0, remote = 0, excluded = 0;
  std::vector<std::string> failures;
  for (const fs::path& path : files) {
    std::string file = std::string(param.dir) + "/" + path.filename().string();
    std::string text = ReadFile(path);
    auto groups = ParseJSON(text);
    ASSERT_TRUE(groups.has_value()) << file << ": " << groups.error().message();
    for (const Value& group : groups->root().items()) {
      std::string description(group.Find("description")->text());
      const Value& tests = *group.Find("tests");
      if (Excluded(file, description)) {
        excluded += tests.size();
        continue;
      }
      // A new compiler for each group, since every group registers its schema under the same name
      // "schema.json".
      SchemaCompiler compiler(param.draft);
      auto added = compiler.AddResource("schema.json", *group.Find("schema"));
      // A failure of AddResource is carried over into `compiled`, so the checks below handle both
      // stages alike.
      Result<std::unique_ptr<const CompiledSchema>> compiled =
          added ? compiler.Compile(CallContext()) : Fail(added.error());
      // Remote documents are recognised by the server's address in the error text. These tests are
      // counted apart and never reach `total`.
      if (!compiled && compiled.error().message().find("localhost:1234") !=
                           std::string::npos) {
        remote += tests.size();
        continue;
      }
      for (const Value& test : tests.items()) {
        ++total;
        std::string name(test.Find("description")->text());
        bool expected = test.Find("valid")->boolean();
        // A schema that does not compile fails each of its tests one by one, which keeps `total`
        // in step with the suite.
        if (!compiled) {
          failures.push_back(file + " | " + description + " | " + name +
                             ": compile: " + compiled.error().message());
          continue;
        }
        auto result = Validate(**compiled, *test.Find("data"), CallContext());
        // An error here means that no verdict was reached, and it ends the run of this draft; a
        // mismatch of verdicts is only collected.
        ASSERT_TRUE(result.has_value()) << result.error().message();
        const std::optional<ValidationNode>& failure = *result;
        // An empty `failure` means the value was accepted. With `expected` true and a failure
        // present this compares true with false, a mismatch reported as "rejected"; with
        // `expected` false and no failure it is "accepted".
        if (failure.has_value() != !expected) {
          failures.push_back(
              file + " | " + description + " | " + name +
              (expected ? ": rejected: " + Describe(*failure) : ": accepted"));
          continue;
        }
        ++passed;
      }
    }
  }
  std::printf(
      "[suite] %s: %zu/%zu passed (%zu cases need remote documents, "
      "%zu excluded)\n",
      std::string(param.dir).c_str(), passed, total, remote, excluded);
  // Raised after the summary is printed, so one bad case neither hides the others nor the totals.
  for (const std::string& f : failures) ADD_FAILURE() << f;
}

INSTANTIATE_TEST_SUITE_P(
    Drafts, SuiteTest,
    testing::Values(DraftCase{"draft4", Draft::k4},
                    DraftCase{"draft6", Draft::k6},
                    DraftCase{"draft7", Draft::k7},
                    DraftCase{"draft2019-09", Draft::k2019},
                    DraftCase{"draft2020-12", Draft::k2020}),
    [](const testing::TestParamInfo<DraftCase>& info) {
      std::string name(info.param.dir);
      // Test names may not contain a dash, so "draft2019-09" becomes "draft201909".
      name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
      return name;
    });

}  // namespace
}  // namespace cryptoengine::json
