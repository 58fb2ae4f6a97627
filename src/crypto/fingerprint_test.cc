/*
 * Checks NewFingerprint against fixed expected values, then checks that Fingerprinter reaches the
 * same value however the input is cut.
 */
#include "crypto/fingerprint.h"

#include <gtest/gtest.h>

#include <string>

namespace cryptoengine::crypto {
namespace {

TEST(FingerprintTest, IsHexDigestThenDecimalChecksum) {
  EXPECT_EQ(NewFingerprint(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
            "0");
  EXPECT_EQ(NewFingerprint("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"
            "891568578");
}

TEST(FingerprintTest, PiecesGiveTheWholeValue) {
  std::string data;
  // Since 31 is odd, the bytes run through all 256 values, zero included.
  for (int i = 0; i < 5000; ++i) data.push_back(static_cast<char>(i * 31));
  // None of the larger sizes divides 5000, so the last piece is short: 4999 leaves one byte.
  for (size_t piece : {1, 7, 1024, 4999}) {
    Fingerprinter f;
    for (size_t at = 0; at < data.size(); at += piece) {
      std::string_view p = std::string_view(data).substr(at, piece);
      f.Update({reinterpret_cast<const uint8_t*>(p.data()), p.size()});
    }
    std::string fp = f.Finish();
    EXPECT_EQ(fp, NewFingerprint(data)) << piece;
    EXPECT_GE(fp.size(), 65u);
    EXPECT_LE(fp.size(), 74u);
  }
}

}  // namespace
}  // namespace cryptoengine::crypto
