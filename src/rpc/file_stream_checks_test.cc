/*
 * Checks the header validation and the hash comparison against literal expectations. The header
 * test feeds a table of formats and sizes to validateToSessionParams, comparing the outputs on
 * acceptance and the code and exact text on refusal. The hash test starts from one matching pair
 * and alters one side at a time.
 */
#include "rpc/file_stream_checks.h"

#include <gtest/gtest.h>

namespace cryptoengine::rpc {
namespace {

// One row per header: the outcome of the to-session checks and, where the
// format is not involved, of the persistent ones (chunk size, then total).
struct HeaderCase {
  std::string format;
  uint32_t chunk_size;
  int64_t total_size;
  std::string error;  // empty: accepted
  // Compared only for accepted rows, so the refused ones leave it out.
  uint32_t checked_chunk_size = 0;
};

TEST(FileStreamChecksTest, ToSessionHeader) {
  // The boundaries 1024 and 1048576 pass while their neighbours 1023 and 1048577 fail. The row
  // with 1023 and -1 breaks both rules and expects the chunk size text, which pins the order of
  // the checks.
  const std::vector<HeaderCase> cases = {
      {"v2", 0, 0, "", 65536},
      {"v2", 1024, 5, "", 1024},
      {"v2", 1048576, 5, "", 1048576},
      {"v2", 1023, 5, "chunk_size must be between 1024 and 1048576, got 1023"},
      {"v2", 1048577, 5,
       "chunk_size must be between 1024 and 1048576, got 1048577"},
      {"v2", 1023, -1, "chunk_size must be between 1024 and 1048576, got 1023"},
      {"v2", 0, -1, "total_size must be >= 0 (got -1)"},
      // "v1" (or nothing) checks neither size.
      {"v1", 5, -1, "", 0},
      {"", 5, -7, "", 0},
      {"V2", 0, 0, R"(unknown encryption_format: "V2" (expected v1 or v2))"},
      {"v\"2", 0, 0,
       R"(unknown encryption_format: "v\"2" (expected v1 or v2))"},
  };
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.format + " " + std::to_string(c.chunk_size));
    std::string format;
    // No row expects 99, so an accepted header that left the output unwritten would fail the
    // comparison.
    uint32_t chunk = 99;
    grpc::Status s = validateToSessionParams(c.format, c.chunk_size,
                                             c.total_size, &format, &chunk);
    if (c.error.empty()) {
      ASSERT_TRUE(s.ok()) << s.error_message();
      EXPECT_EQ(format, c.format == "v2" ? "v2" : "v1");
      EXPECT_EQ(chunk, c.checked_chunk_size);
    } else {
      EXPECT_EQ(s.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
      EXPECT_EQ(s.error_message(), c.error);
    }
  }
}

TEST(FileStreamChecksTest, VerifyHash) {
  const std::string hash(
      "\xe3\xb0\xc4\x42\x98\xfc\x1c\x14\x9a\xfb\xf4\xc8\x99\x6f\xb9\x24"
      "\x27\xae\x41\xe4\x64\x9b\x93\x4c\xa4\x95\x99\x1b\x78\x52\xb8\x55",
      32);
  // These are 65 characters: the 64 hex digits of the hash and one more, which verifyHash must
  // ignore. Cutting to 64 below still matches, while 63 is too short.
  const std::string fingerprint =
      "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b8550";
  EXPECT_TRUE(verifyHash(hash, fingerprint));
  EXPECT_TRUE(verifyHash(hash, fingerprint.substr(0, 64)));
  std::string wrong = hash;
  // Turns the last byte from 0x55 into 0x54, so only the 64th hex digit differs and a comparison
  // that stopped early would miss it.
  wrong[31] ^= 1;
  EXPECT_FALSE(verifyHash(wrong, fingerprint));
  EXPECT_FALSE(verifyHash(hash.substr(0, 31), fingerprint));
  EXPECT_FALSE(verifyHash(hash + "x", fingerprint));
  EXPECT_FALSE(verifyHash("", fingerprint));
  EXPECT_FALSE(verifyHash(hash, fingerprint.substr(0, 63)));
  EXPECT_FALSE(verifyHash(hash, ""));
  // Upper-case digits are not the fingerprint's form.
  std::string upper = fingerprint;
  // Only the letters change, since toupper leaves decimal digits as they are.
  for (char& c : upper) c = static_cast<char>(toupper(c));
  EXPECT_FALSE(verifyHash(hash, upper));
}

}  // namespace
}  // namespace cryptoengine::rpc
