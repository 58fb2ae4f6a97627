/*
 * Checks how a value is told apart as path or PEM text, and what loadPEM returns for each. Real
 * files cover the reading side, including the system's error texts.
 */
#include "tls/pem.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

namespace cryptoengine::tls {
namespace {

TEST(PEMTest, FilePathsAreRecognised) {
  // The false cases sit just outside the rules: a drive without a slash, an extension not at the
  // end, a relative name without a known extension.
  const std::pair<const char*, bool> cases[] = {
      {"/etc/ca", true},     {"C:\\certs\\ca", true},
      {"d:/certs/ca", true}, {"ca.pem", true},
      {"CA.PEM", true},      {"client.Crt", true},
      {"client.key", true},  {"ca.cer", true},
      {"C:", false},         {"-----BEGIN CERTIFICATE-----", false},
      {"ca.pem.txt", false}, {"relative/ca", false},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(isFilePath(text), want) << text;
  }
}

TEST(PEMTest, OneLineTextGetsItsLineFeedsBack) {
  EXPECT_EQ(loadPEM("-----BEGIN X-----\\nAAAA\\n-----END X-----").value(),
            "-----BEGIN X-----\nAAAA\n-----END X-----");
  // Only the pair backslash-n counts; a lone backslash stays.
  EXPECT_EQ(loadPEM("a\\\\nb\\").value(), "a\\\nb\\");
}

TEST(PEMTest, FilesAreReadWhole) {
  const std::string path = ::testing::TempDir() + "pem_test_ca.pem";
  // The temporary stream closes at the end of this statement, so the content is on disk before
  // loadPEM reads it. Its backslash-n pair must survive, as only inline text is unescaped.
  std::ofstream(path) << "line 1\\n stays\nline 2\n";
  EXPECT_EQ(loadPEM(path).value(), "line 1\\n stays\nline 2\n");
  std::remove(path.c_str());

  Result<std::string> missing = loadPEM("/nonexistent/ca.pem");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "reading file /nonexistent/ca.pem: No such file or directory");
  // The root directory opens for reading, so this reaches the error branch of read, not that of
  // open.
  Result<std::string> directory = loadPEM("/");
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message(), "reading file /: Is a directory");
}

}  // namespace
}  // namespace cryptoengine::tls
