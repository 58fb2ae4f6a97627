/*
 * Runs the client's opening code against data sealed by an in-process service, so both sides must
 * agree on session keys and formats. One test takes JSON values through persistent storage into a
 * session; the others feed a sealed stream to the client's reader, whole, damaged or with extra
 * bytes. Every test starts from a Held, which carries one session and a Scrambler for each end of
 * it.
 */
#include "client/sealed_data.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_service.h"

namespace cryptoengine::client {
namespace {

using testing::CreateSession;
using testing::FromMessage;

// A session with an in-process service: the service's Scrambler for it and
// the client's.
struct Held {
  // The order of these members matters, as they are initialised from top to bottom: the session
  // needs the service and the key, and both Scramblers need the session.
  std::unique_ptr<service::Service> service = service::testing::NewService();
  SessionKey key = *SessionKey::Generate();
  qm_crypto_engine::Session session = CreateSession(*service, key);
  std::unique_ptr<crypto::Scrambler> client = std::move(*key.Open(session));
  std::unique_ptr<crypto::Scrambler> server =
      std::move(*service->sessionScrambler(FromMessage(session)));
};

TEST(OpenPathsTest, OpensWhatTheServiceSealedForTheSession) {
  Held held;
  const std::string plain =
      R"({"text":"Привет","n":1,"items":[{"v":"a"},{"v":""}],"keep":"x"})";
  // "items.#.v" names the v of every array element, one of which is an empty string. "n" and
  // "keep" are in no path and must come back unchanged too.
  const std::vector<std::string> paths = {"text", "items.#.v"};
  auto stored = held.service->EncryptTextToPersistent(
      CallContext(), {.Data = plain, .SensitiveDataPaths = paths});
  ASSERT_TRUE(stored.has_value());
  auto to_session = held.service->ReEncryptTextToSession(
      CallContext(), {.Session = FromMessage(held.session),
                      .Data = stored->Data,
                      .SensitiveDataPaths = paths});
  ASSERT_TRUE(to_session.has_value());
  // Guards the comparison below: had the service returned the plaintext, opening it would prove
  // nothing.
  ASSERT_NE(to_session->Data, plain);

  auto opened = OpenPaths(*held.client, to_session->Data, paths);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_EQ(*opened, plain);

  // Under another session's key the same payload does not open.
  Held other;
  // A second Held has its own service and its own generated key. Only the start of the message is
  // checked, as the cause follows it.
  auto refused = OpenPaths(*other.client, to_session->Data, paths);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message().starts_with("opening value: "))
      << refused.error().message();
}

// A "v2" stream sealed by the service's session Scrambler, in chunks of
// 1 KB, handed to the reader in pieces of 7 bytes.
class StreamReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Joins 0, 1, 2 and so on up to 1527, which gives 5002 bytes: four full chunks of 1024 and a
    // last one of 906. Because the numbers differ, swapped or repeated chunks would show in the
    // comparison.
    for (int i = 0; plain_.size() < 5000; ++i) plain_ += std::to_string(i);
    MemorySource source(plain_);
    StringSink sink;
    auto sealed = held_.server->EncryptStreamWithChunkSize(
        source, sink, static_cast<int64_t>(plain_.size()), 1024);
    ASSERT_TRUE(sealed.has_value());
    stream_ = sink.data();
    fingerprint_ = sealed->Fingerprint;
  }

  // Feeds `stream` in pieces and closes; the plaintext goes to `out`.
  Result<crypto::StreamResult> Feed(const std::string& stream,
                                    const std::string& fingerprint,
                                    StringSink& out) {
    Result<StreamReader> reader = StreamReader::New(*held_.client, fingerprint);
    if (!reader) return Fail(reader.error());
    // Advances by what Write took, not by what it was offered, so bytes left over are offered
    // again. The last piece may be shorter than 7.
    for (size_t at = 0; at < stream.size();) {
      const auto piece =
          std::span(reinterpret_cast<const uint8_t*>(stream.data()) + at,
                    std::min<size_t>(7, stream.size() - at));
      Result<size_t> taken = reader->Write(piece, out);
      if (!taken) return Fail(taken.error());
      // Without this, a reader that takes nothing would be offered the same piece forever. Close
      // then gives the verdict.
      if (*taken == 0) break;
      at += *taken;
    }
    return reader->Close();
  }

  // GoogleTest builds a new fixture for each test, so each one has its own session and its own
  // sealed stream.
  Held held_;
  std::string plain_, stream_, fingerprint_;
};

TEST_F(StreamReaderTest, OpensInPiecesAndChecksTheFingerprint) {
  StringSink out;
  auto result = Feed(stream_, fingerprint_, out);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(out.data(), plain_);
  // The expected value is computed from the plaintext, independently of the one the sealing side
  // reported.
  EXPECT_EQ(result->Fingerprint, crypto::NewFingerprint(plain_));
}

// The failure may come from New, Write or Close; Feed passes on whichever comes first. Messages
// are compared by their start, since the first case ends in the fingerprint actually found.
TEST_F(StreamReaderTest, RefusesWhatIsNotTheStreamItWasTold) {
  const std::string other_fingerprint = crypto::NewFingerprint("other");
  struct Case {
    std::string label;
    std::string stream;
    std::string fingerprint;
    std::string error_start;
  };
  const Case cases[] = {
      {"another fingerprint", stream_, other_fingerprint,
       "fingerprint mismatch: want " + other_fingerprint + ", got "},
      {"cut in its last chunk", stream_.substr(0, stream_.size() - 10),
       fingerprint_, "reading chunk: unexpected EOF"},
      {"cut after its header", stream_.substr(0, 25), "",
       "unexpected end of stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    StringSink out;
    auto result = Feed(c.stream, c.fingerprint, out);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().message().starts_with(c.error_start))
        << result.error().message();
  }
}

// The intact stream is read first, so the refusal in the second half can only be due to what was
// changed there: one byte more and no expected fingerprint.
TEST_F(StreamReaderTest, ReadStreamRefusesBytesAfterTheEnd) {
  {
    MemorySource source(stream_, 100);
    StringSink out;
    auto result = ReadStream(*held_.client, source, out, fingerprint_);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(out.data(), plain_);
  }
  const std::string longer = stream_ + "x";
  MemorySource source(longer);
  StringSink out;
  auto result = ReadStream(*held_.client, source, out);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "data after the end of the stream");
}

}  // namespace
}  // namespace cryptoengine::client
