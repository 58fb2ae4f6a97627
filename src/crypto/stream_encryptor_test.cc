/*
 * Checks the stream format from both ends, in memory. Seal and Open wrap a writer and a reader
 * that share one key, and Open also verifies the byte count and fingerprint of each stream it
 * accepts. Records and Join cut a sealed stream apart and rebuild it, so tests can drop, swap or
 * alter records and then look at the reader's exact error. Other tests patch header bytes at their
 * fixed offsets or use a source or sink that fails partway. Most cases sit in tables of expected
 * messages, where ErrorOf turns success into "ok".
 */
#include "crypto/stream_encryptor.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/base64.h"
#include "crypto/fingerprint.h"
#include "crypto/scrambler.h"

namespace cryptoengine::crypto {
namespace {

// The smallest chunk size allowed, which keeps multi-chunk inputs short.
constexpr uint32_t kChunk = 1024;

// Must give the same key on each call, because Seal and Open each build their own encryptor from
// it.
Key TestKey() {
  auto s = Scrambler::New("correct horse battery staple");
  return (*s)->key();
}

StreamEncryptor Encryptor(int64_t chunk_size = kChunk) {
  auto e = NewStreamEncryptor(TestKey(), chunk_size);
  EXPECT_TRUE(e.has_value());
  return std::move(*e);
}

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  // i * 7 alone repeats after 256 bytes, which would make all 1024-byte chunks equal. The i / 251
  // term shifts the values by 4 or 5 from one chunk to the next, so chunks in the wrong place
  // would show in the plaintext.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + i / 251);
  return s;
}

// total_size is separate from the plaintext so that tests can announce a wrong or unknown size.
// piece limits how many bytes the source hands over in one read.
std::string Seal(const std::string& plaintext, int64_t total_size,
                 size_t piece = SIZE_MAX) {
  MemorySource source(plaintext, piece);
  StringSink sink;
  auto r = Encryptor().EncryptStream(source, sink, total_size);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return sink.data();
}

Result<std::string> Open(const std::string& stream, size_t piece = SIZE_MAX) {
  MemorySource source(stream, piece);
  StringSink sink;
  // The reader is built with 65536 while Seal uses 1024, so opening works only if the chunk size
  // comes from the header.
  auto r = Encryptor(65536).DecryptStream(source, sink);
  if (!r) return Fail(r.error());
  EXPECT_EQ(r->BytesRead, static_cast<int64_t>(sink.data().size()));
  EXPECT_EQ(r->Fingerprint, NewFingerprint(sink.data()));
  return sink.data();
}

uint64_t BigEndian(std::string_view b) {
  uint64_t v = 0;
  for (char c : b) v = v << 8 | static_cast<uint8_t>(c);
  return v;
}

// The records after the header, each with its 4-byte length field.
std::vector<std::string> Records(const std::string& stream) {
  std::vector<std::string> records;
  for (size_t at = kStreamHeaderSize; at + 4 <= stream.size();) {
    // A length field of 00 00 04 10 is 1040, so that record takes 1044 bytes with its own field
    // included.
    size_t n = 4 + BigEndian(std::string_view(stream).substr(at, 4));
    records.push_back(stream.substr(at, n));
    at += n;
  }
  return records;
}

std::string Join(const std::string& header, std::vector<std::string> records) {
  std::string s = header;
  for (const auto& r : records) s += r;
  return s;
}

// Lets one string column in a table cover both outcomes; the plaintext itself is compared
// separately where it matters.
std::string ErrorOf(const Result<std::string>& r) {
  return r ? "ok" : r.error().message();
}

// A stream produced independently of this code from the documented layout:
// chunk size 1024, FileNonce 00..0b, 1025 bytes of Pattern-like data.
TEST(StreamEncryptorTest, ReadsAKnownStream) {
  const std::string kStream = *DecodeBase64(
      "AQAABAAAAQIDBAUGBwgJCgsAAAAAAAAEAQAABBCczRRckDccYr85d6DKh6Cjuc+WtIz+RwLW"
      "tnr4LbskhjGtAmpGjqn0pa70/IBlWwB8h7ghcIIBMv701Pufq+ocG+e6GCgEVwID+1aHdFSs"
      "0T5kzTrRzoGrIfkF2iqovQuQiywkA4cM9qFi3CVeJ7DSNB/fyWLG2Peiq+3oukvFptuCK1OJ"
      "l/nA9XYZCxqhN7PhiGcQup1KMKDjk+zST6lbcvFh+CeVVKeSgbcsi6KH+9ZqyGB1Jfla/Z47"
      "TqQkidsAsJQ5csbCGWhVeiB5AL6vIbrltF8H0DUVfBlCDLVbPf/ZzBR/MLrs+DFVgkFvGAxI"
      "MVbCp4s01/Q1feNYAaFNCna6gYVUpDMYb1pD/ga6NW6/+PsKF5eJi7GAcfmTO/xWGuoTBk9v"
      "YxlPZavhibuQ3Xd/TVk1xopVKdGXUHtwu+z8btiDAWBpQG5Mu9ifftn9kCXuwkzN8tqIOOVF"
      "hNXTO03IOOpvZHXQM5Y1CR1AtEvtIvzFL7AN57otmAe4ryT+ayYiD62jVuPPM8G4lT7XM4m/"
      "q/K8g1i6Yz1syJDgEonCxi53CWhMRZNlcEYXJ6G9YYUNs/mr+LgnqdUF9uMZ38WX8zEX9MFz"
      "RfL+Pha7df0lGDg1gl7KpaTVYAVqpDtGqscL7BeOukW7fDAbXa0dNzykZv5crQr3UnDoJWg+"
      "lcLgeUTCWmTDvFlnJIbAfEE4npD1o+CmDNLdcBK3BKp8QsLPHXdI9NUayOneRas4qRHhglk3"
      "biqFCwdlSW1w3o9/f1wejfr1PRAzoK3d1fjVYVWEXgIsduRqVuGKvz4zJ71IWWI/npWrCLPo"
      "iwuISZU5hlWrWEXJiWd8tb3ddTPKKmlJeSSC2M+mSHz/P4eiOHWe135y7yIvnEJWQSX54hAE"
      "qklKKhPYolsosfo0WrWz/g/rYg977xDjEZFuPASyKMP2NEWs6TS1SXJl9st6MOo04ZGI4hQq"
      "XHcXqsJ+eyooLy1BM/7lsdbOZJV4kd7l0MO7yThKTEhUatcXF5gcHX3xmeH5b1ZQ6SWzxoFI"
      "x+X/djLM6Ukqv8bbvg2kg7WrK4xnLcEKEcB9UjaNPadsJDWAGN1BVWV8Ggw/G5VOAUHjVIfJ"
      "pPGfY612jO2xe/awyGnvGT+Lb2dAthWX+RUCmz/uCNA0rxuHOex6CRJuj6CilynfJbdsRzW4"
      "SWPNx9s4qEHpEPhNiEXh1pxyyDKGEYNKpbHo4YJo+n6+PH6UCI2y3BSekd+2w3VV+f2r5Lg+"
      "iVBM9KiuieDpg6n7TspwEXSAMbHoMrzousKXaQtTELxHpZ9qMGqwWQTzrCRMQGvD2zNsMme2"
      "D9tGHTVv3cIOuEHOfHKUFJmA4v2AdDUrrW1+cw645YOmJZlWi1cjsui5swAAABFdpQxDNWfa"
      "HwrUi1yEM48Lig==");
  // 1025 bytes make one full chunk and a last chunk of a single byte.
  std::string expected(1025, '\0');
  for (size_t i = 0; i < expected.size(); ++i) {
    // Unlike Pattern, this has no i / 251 term.
    expected[i] = static_cast<char>(i * 7);
  }
  EXPECT_EQ(ErrorOf(Open(kStream)), "ok");
  EXPECT_EQ(*Open(kStream), expected);
}

TEST(StreamEncryptorTest, EmptyFileIsOneEmptyLastRecord) {
  // A known size of 0 and an unknown size must both give a single empty record.
  for (int64_t total : {0, -1}) {
    const std::string stream = Seal("", total);
    // 25 header bytes, 4 length bytes and a 16-byte tag over no ciphertext.
    ASSERT_EQ(stream.size(), 45u);
    EXPECT_EQ(BigEndian(std::string_view(stream).substr(25, 4)), 16u);
  }
  const std::string stream = Seal("", 0);
  MemorySource source(stream);
  StringSink sink;
  auto r = Encryptor().DecryptStream(source, sink);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(sink.data(), "");
  EXPECT_EQ(r->BytesRead, 0);
  EXPECT_EQ(r->Fingerprint,
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
            "0");
}

TEST(StreamEncryptorTest, RoundTripsAroundChunkBoundaries) {
  // A fixed seed gives the same extra sizes, between 1 and 10000, on each run.
  std::mt19937 rng(1);
  std::vector<size_t> sizes = {1,    1023, 1024, 1025, 2047,
                               2048, 2049, 3072, 5000};
  for (int i = 0; i < 5; ++i) sizes.push_back(1 + rng() % 10000);
  for (size_t n : sizes) {
    const std::string plaintext = Pattern(n);
    // Reads of 1000 bytes split a chunk across calls, 4096 offers more than a chunk at once, and
    // SIZE_MAX sets no real limit.
    for (size_t piece : {size_t{1000}, size_t{4096}, SIZE_MAX}) {
      MemorySource source(plaintext, piece);
      StringSink sink;
      auto w = Encryptor().EncryptStream(source, sink, n);
      ASSERT_TRUE(w.has_value());
      EXPECT_EQ(w->BytesRead, static_cast<int64_t>(n));
      EXPECT_EQ(w->Header.TotalSize, static_cast<int64_t>(n));
      EXPECT_EQ(w->Fingerprint, NewFingerprint(plaintext));
      // Full chunks however the source delivers its bytes.
      auto records = Records(sink.data());
      // Division rounded up: 1024 bytes give 1 record, 1025 give 2.
      ASSERT_EQ(records.size(), (n + kChunk - 1) / kChunk) << n;
      for (size_t i = 0; i + 1 < records.size(); ++i) {
        EXPECT_EQ(records[i].size(), 4 + kChunk + 16);
      }
      // The last chunk holds 1 to 1024 bytes: for n = 1025 it is 1, a record of 21 bytes, and for
      // n = 1024 it is 1024, not 0. This needs n to be at least 1, since n - 1 is unsigned.
      EXPECT_EQ(records.back().size(), 4 + (n - 1) % kChunk + 1 + 16);
      EXPECT_EQ(ErrorOf(Open(sink.data(), piece)), "ok");
      EXPECT_EQ(*Open(sink.data(), piece), plaintext);
    }
  }
}

TEST(StreamEncryptorTest, TwoStreamsOfOneFileDifferButShareTheFingerprint) {
  const std::string plaintext = Pattern(1500);
  const std::string a = Seal(plaintext, 1500), b = Seal(plaintext, 1500);
  // Bytes 5 to 16 hold FileNonce. It is fresh for each stream, so the same plaintext under the
  // same key gives different records.
  EXPECT_NE(a.substr(5, 12), b.substr(5, 12));
  EXPECT_NE(Records(a)[0], Records(b)[0]);
  // Open has compared each fingerprint with that of its own plaintext, so equal plaintexts here
  // also mean equal fingerprints.
  EXPECT_EQ(*Open(a), *Open(b));
}

// The writer accepts a wrong size without an error, and the reader is the one to notice. With 3000
// bytes announced as 1500, the writer stops after ceil(1500 / 1024) = 2 full chunks, and the
// reader counts 2048 bytes against 1500.
TEST(StreamEncryptorTest, WhatTheWriterMakesOfSizesThatDoNotMatch) {
  const struct {
    size_t source;
    int64_t total;
    size_t records;
    std::string read_error;
  } kCases[] = {
      // The announced size decides where the writer stops.
      {2000, 0, 1,
       "actual size does not match total_size: expected 0, got 1024"},
      {3000, 1500, 2,
       "actual size does not match total_size: expected 1500, got 2048"},
      // A source that ends before the last chunk leaves no record flagged
      // last; one that ends inside it gives a short last chunk.
      {1024, 1034, 1, "unexpected end of stream"},
      {1536, 2048, 2,
       "actual size does not match total_size: expected 2048, got 1536"},
      {0, 5, 1, "actual size does not match total_size: expected 5, got 0"},
  };
  for (const auto& c : kCases) {
    const std::string stream = Seal(Pattern(c.source), c.total);
    EXPECT_EQ(Records(stream).size(), c.records) << c.source;
    EXPECT_EQ(ErrorOf(Open(stream)), c.read_error) << c.source;
  }
}

// With an unknown size the chunk during which the source ends is the last;
// a source that ends on a chunk boundary leaves no record flagged last.
TEST(StreamEncryptorTest, UnknownSizeFlagsTheChunkWhereTheSourceEnded) {
  // 1000 and 1500 end inside a chunk, which the writer then flags as last. 2048 fills chunk 1
  // exactly, so it is sealed as not last, while a reader told 2048 expects the last flag there and
  // fails to authenticate it.
  for (size_t n : {1000, 1500, 2048}) {
    std::string stream = Seal(Pattern(n), -1);
    std::string patched = stream;  // announce the real size to the reader
    for (int k = 0; k < 8; ++k) {
      // TotalSize fills bytes 17 to 24 with the highest byte first, so k = 0 takes the top 8 bits.
      // The patch leaves the records valid because neither their nonce nor their associated data
      // includes the size.
      patched[17 + k] = static_cast<char>(uint64_t{n} >> (56 - 8 * k));
    }
    EXPECT_TRUE(Open(stream).error().Is(ErrKind::kTotalSizeRequired));
    EXPECT_EQ(ErrorOf(Open(patched)),
              n % kChunk == 0 ? "decrypting chunk 1: message authentication "
                                "failed"
                              : "ok")
        << n;
  }
}

TEST(StreamEncryptorTest, DetectsTampering) {
  // 2500 bytes split into 1024, 1024 and 452.
  const std::string stream = Seal(Pattern(2500), 2500);  // 3 records
  const std::string header = stream.substr(0, kStreamHeaderSize);
  const auto r = Records(stream);
  ASSERT_EQ(r.size(), 3u);
  auto with_header_byte = [&](size_t at, uint8_t value) {
    std::string s = stream;
    s[at] = static_cast<char>(value);
    return s;
  };
  // Rewrites the announced size only, which changes how many chunks the reader expects and which
  // one it takes as the last.
  auto with_total = [&](uint64_t total) {
    std::string s = stream;
    for (int k = 0; k < 8; ++k)
      s[17 + k] = static_cast<char>(total >> (56 - 8 * k));
    return s;
  };
  // The offset counts from the record's length field, so 100 falls in the ciphertext and the final
  // byte belongs to the tag.
  auto flipped = [&](size_t record, size_t at) {
    auto copy = r;
    copy[record][at] ^= 0x40;
    return Join(header, copy);
  };
  const std::string kAuth = ": message authentication failed";
  // Moved records fail because the index is part of the nonce and the associated data. A total of
  // 2000 means 2 chunks, so chunk 1 is expected to be last but was not sealed so. 2600 still means
  // 3 chunks: all authenticate, and only the final count differs. Setting header byte 3 to 0x08
  // makes the chunk size 2048, which again makes chunk 1 the expected last one.
  const struct {
    std::string name, stream, error;
  } kCases[] = {
      {"swapped", Join(header, {r[1], r[0], r[2]}),
       "decrypting chunk 0" + kAuth},
      {"first dropped", Join(header, {r[1], r[2]}),
       "decrypting chunk 0" + kAuth},
      {"middle dropped", Join(header, {r[0], r[2]}),
       "decrypting chunk 1" + kAuth},
      {"last dropped", Join(header, {r[0], r[1]}), "unexpected end of stream"},
      {"record altered", flipped(2, 100), "decrypting chunk 2" + kAuth},
      {"tag altered", flipped(1, r[1].size() - 1),
       "decrypting chunk 1" + kAuth},
      {"nonce altered", with_header_byte(9, stream[9] ^ 1),
       "decrypting chunk 0" + kAuth},
      {"total moved into chunk 1", with_total(2000),  // 2 chunks
       "decrypting chunk 1" + kAuth},
      {"total within the last chunk", with_total(2600),
       "actual size does not match total_size: expected 2600, got 2500"},
      {"chunk size doubled", with_header_byte(3, 0x08),
       "decrypting chunk 1" + kAuth},
      {"appended bytes", stream + "trailing", "ok"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(ErrorOf(Open(c.stream)), c.error) << c.name;
  }
}

TEST(StreamEncryptorTest, RejectsBadHeadersAndRecords) {
  const std::string stream = Seal(Pattern(1500), 1500);
  // Overwrites bytes in place and keeps the length. Patches that contain zero bytes are written as
  // std::string literals, because a plain literal would end at its first zero when converted.
  auto set = [&](size_t at, std::string_view bytes) {
    std::string s = stream;
    s.replace(at, bytes.size(), bytes);
    return s;
  };
  using namespace std::string_literals;
  // A cut between two fields reads as EOF and a cut inside one as unexpected EOF; byte 17 is where
  // TotalSize begins. The length 0x0411 is 1041, one above 1024 + 16, and 0x000f is one below the
  // tag size. The total 0x05dd is 1501, which still needs 2 chunks, so only the closing size check
  // can catch it.
  const struct {
    std::string name, stream, error;
    // kCount marks a case with no sentinel to match; the loop then checks the message alone.
    ErrKind kind = ErrKind::kCount;
  } kCases[] = {
      {"no header", "", "reading header: EOF"},
      {"header cut in a field", stream.substr(0, 3),
       "reading header: unexpected EOF"},
      {"header cut between fields", stream.substr(0, 17),
       "reading header: EOF"},
      {"version 2", set(0, "\x02"), "unsupported stream version: 2",
       ErrKind::kUnsupportedStreamVersion},
      {"chunk size 1023", set(1, "\x00\x00\x03\xff"s),
       "chunk size must be between 1KB and 1MB", ErrKind::kChunkSizeOutOfRange},
      {"chunk size 1048577", set(1, "\x00\x10\x00\x01"s),
       "chunk size must be between 1KB and 1MB", ErrKind::kChunkSizeOutOfRange},
      {"negative total", set(17, "\xff"),
       "total_size is required for v2 format", ErrKind::kTotalSizeRequired},
      {"no records", stream.substr(0, 25), "unexpected end of stream",
       ErrKind::kUnexpectedEndOfStream},
      {"length cut", stream.substr(0, 27),
       "reading chunk size: unexpected EOF"},
      {"length above chunk + 16", set(25, "\x00\x00\x04\x11"s),
       "chunk exceeds maximum size: 1041 > 1040", ErrKind::kChunkTooLarge},
      {"body missing", stream.substr(0, 29), "reading chunk: EOF"},
      {"body cut", stream.substr(0, 500), "reading chunk: unexpected EOF"},
      {"length below a tag", set(25, "\x00\x00\x00\x0f"s),
       "decrypting chunk 0: message authentication failed"},
      {"total too large", set(17, "\x00\x00\x00\x00\x00\x00\x05\xdd"s),
       "actual size does not match total_size: expected 1501, got 1500",
       ErrKind::kSizeMismatch},
  };
  for (const auto& c : kCases) {
    auto r = Open(c.stream);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
    if (c.kind != ErrKind::kCount) {
      EXPECT_TRUE(r.error().Is(c.kind)) << c.name;
    }
  }
}

TEST(StreamEncryptorTest, ChunkSizeOfNewStreamEncryptor) {
  const struct {
    int64_t asked;
    int64_t used;  // 0: rejected
  } kCases[] = {{0, 65536},         {-5, 65536}, {1024, 1024},
                {1048576, 1048576}, {1023, 0},   {1048577, 0}};
  for (const auto& c : kCases) {
    auto e = NewStreamEncryptor(TestKey(), c.asked);
    if (c.used == 0) {
      ASSERT_FALSE(e.has_value());
      EXPECT_EQ(e.error().message(), "chunk size must be between 1KB and 1MB");
      EXPECT_TRUE(e.error().Is(ErrKind::kChunkSizeOutOfRange));
    } else {
      ASSERT_TRUE(e.has_value());
      EXPECT_EQ(e->chunk_size(), c.used);
    }
  }
  Key key = TestKey();
  // Chunk size 0 turns into the default and passes the range check, so the error must come from
  // the 16-byte key.
  EXPECT_EQ(NewStreamEncryptor(std::span(key).first(16), 0).error().message(),
            "creating cipher: invalid key size 16");
}

// A sink that fails on its n-th write, and a source that fails after giving
// some bytes.
class FailingSink : public ByteSink {
 public:
  explicit FailingSink(int fail_at) : fail_at_(fail_at) {}
  Status Write(std::span<const uint8_t>) override {
    // Counts before comparing, so fail_at 1 fails the very first write. Bytes from the writes that
    // succeed are discarded.
    if (++writes_ == fail_at_) return Fail("disk full");
    return {};
  }

 private:
  int fail_at_;
  int writes_ = 0;
};

class FailingSource : public ByteSource {
 public:
  explicit FailingSource(std::string bytes)
      : bytes_(std::move(bytes)), data_(bytes_) {}
  Result<size_t> Read(std::span<uint8_t> out) override {
    // Passes on data while there is some, and replaces the end of the data with an error, so a
    // reader sees a broken connection where the stream would otherwise just stop.
    if (auto n = data_.Read(out); !n || *n > 0) return n;
    return Fail("connection reset");
  }

 private:
  // Must stay declared before data_, which is constructed from it: members are initialised in
  // declaration order.
  std::string bytes_;
  MemorySource data_;
};

TEST(StreamEncryptorTest, PassesOnSourceAndSinkFailures) {
  // The fail_at values follow the writer's order: the header is write 1, the first length field
  // write 2 and the chunk write 3. An empty file makes the same three writes but names them
  // differently.
  const struct {
    size_t source;
    int fail_at;
    std::string error;
  } kCases[] = {
      {1500, 1, "writing header: disk full"},
      {1500, 2, "writing chunk size: disk full"},
      {1500, 3, "writing chunk: disk full"},
      {0, 2, "writing empty chunk size: disk full"},
      {0, 3, "writing empty chunk: disk full"},
  };
  for (const auto& c : kCases) {
    const std::string plaintext = Pattern(c.source);
    MemorySource source(plaintext);
    FailingSink sink(c.fail_at);
    auto r = Encryptor().EncryptStream(source, sink, c.source);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.error);
  }

  // The source breaks at 1500 of the 3000 announced bytes: chunk 0 is complete, and the 476 bytes
  // gathered for chunk 1 are never sealed.
  FailingSource source(Pattern(1500));
  StringSink sink;
  auto r = Encryptor().EncryptStream(source, sink, 3000);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "reading source: connection reset");
  EXPECT_EQ(Records(sink.data()).size(), 1u);  // the full chunk stays written

  const std::string stream = Seal(Pattern(1500), 1500);
  MemorySource in(stream);
  // The reader writes once per chunk, so the second write is the plaintext of chunk 1.
  FailingSink out(2);
  auto d = Encryptor().DecryptStream(in, out);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().message(), "writing decrypted: disk full");

  // 30 bytes cover the header, the length field and one byte of ciphertext, so the source fails in
  // the middle of the chunk body.
  FailingSource broken(stream.substr(0, 30));
  StringSink ignored;
  EXPECT_EQ(Encryptor().DecryptStream(broken, ignored).error().message(),
            "reading chunk: connection reset");
}

}  // namespace
}  // namespace cryptoengine::crypto
