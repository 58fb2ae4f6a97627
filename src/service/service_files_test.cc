/*
 * Runs the file operations of Service, whole-value and streaming, against keys the tests hold
 * themselves. The fixture opens a session as a client would and derives the same session key, so a
 * test can seal input and open output without going through the service. Streaming tests start an
 * operation, let Feed push input through it in pieces and close it, then read the collected bytes
 * back with OpenStream. Failures are checked by kind or by text, because the order of the checks
 * and the chain of wrapped messages are part of what is tested.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>

#include "common/base64.h"
#include "crypto/fingerprint.h"
#include "crypto/p256.h"
#include "service/service.h"
#include "service/text_stemmer.h"

namespace cryptoengine::service {
namespace {

using crypto::Scrambler;

// Small enough that inputs of a few thousand bytes span several chunks: 3000 bytes make two full
// chunks and one of 952. Requests that pass 0 instead get the default of 65536.
constexpr int64_t kChunk = 1024;

// A 32-byte key of one repeated character, encoded as the URL-safe base64 that Service::New and
// Scrambler::NewFromString take. Different fill characters give different keys.
std::string Secret(char fill) {
  return EncodeBase64(std::string(32, fill), Base64Alphabet::kUrlSafe);
}

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Deterministic bytes 7, 38, 69 and so on, modulo 256. As 31 is odd, 256 neighbouring bytes are
// all different, so a lost, doubled or shifted byte shows up in a comparison.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 31 + 7);
  return s;
}

// What an operation made of `input` fed in pieces of `piece` bytes: the
// response's bytes, its failure or the fingerprint, and how many bytes it
// took.
struct Fed {
  std::string data;
  std::optional<Error> error;
  std::string fingerprint;
  // Counts bytes from successful writes alone; a piece whose Write fails adds nothing.
  size_t taken = 0;
};

// Drives an operation through its whole life: Write for each piece, then Close once. Empty input
// goes straight to Close. `piece` must be greater than 0, or the loop would not advance.
Fed Feed(FileStreamOperation& operation, std::string_view input,
         size_t piece = 1000) {
  Fed fed;
  StringSink out;
  for (size_t at = 0; at < input.size(); at += piece) {
    const std::span<const uint8_t> data = Bytes(input.substr(at, piece));
    Result<size_t> n = operation.Write(data, out);
    if (!n) {
      // A failed Write ends the run without Close; the output written up to then is kept for the
      // caller.
      fed.error = n.error();
      fed.data = out.data();
      return fed;
    }
    fed.taken += *n;
    // Taking fewer bytes than offered means the operation's input is complete, so the rest is not
    // offered again and Close follows.
    if (*n < data.size()) break;
  }
  Result<std::string> fingerprint = operation.Close(out);
  // Copied before the result is looked at, so that output is available after a failed Close too.
  fed.data = out.data();
  if (fingerprint) {
    fed.fingerprint = std::move(*fingerprint);
  } else {
    fed.error = fingerprint.error();
  }
  return fed;
}

// The plaintext of a "v2" stream, or the reader's error text.
std::string OpenStream(const Scrambler& scrambler, const std::string& stream) {
  MemorySource source(stream);
  StringSink sink;
  Result<crypto::StreamResult> r = scrambler.DecryptStream(source, sink);
  // Returned as text rather than asserted, so a comparison with the expected plaintext fails with
  // the reader's own message in view.
  if (!r) return "error: " + r.error().message();
  return sink.data();
}

std::string SealStream(const Scrambler& scrambler, const std::string& plain,
                       int64_t chunk = kChunk) {
  MemorySource source(plain);
  StringSink sink;
  // EXPECT and not ASSERT, because a fatal assertion returns without a value and this function
  // must return one.
  EXPECT_TRUE(scrambler.EncryptStreamWithChunkSize(source, sink,
                                                   std::ssize(plain), chunk));
  return sink.data();
}

// Members are initialized in the order of their declaration, before the constructor body runs:
// client_public_ needs client_, and the body needs both as well as service_. GoogleTest builds a
// new fixture for each test, so keys and session are not shared between tests.
class FilesTest : public ::testing::Test {
 protected:
  FilesTest() {
    auto created = service_->CreateSession(
        CallContext(),
        {"user", std::string(client_public_.begin(), client_public_.end())});
    EXPECT_TRUE(created.has_value());
    session_ = created->Session;
    // The client's half of the key agreement: its private key and the server's public key from the
    // session give the shared secret. Scrambler::New takes those raw bytes, unlike NewFromString,
    // which takes base64 text. The result opens what the service seals for session_.
    auto server =
        crypto::P256PublicKey::Parse(Bytes(session_.PublicKeyEncrypted));
    crypto::SharedSecret shared;
    EXPECT_TRUE(client_.SharedSecretWith(*server, shared).has_value());
    session_key_ = std::move(*Scrambler::New(
        std::string(shared.bytes().begin(), shared.bytes().end())));
  }

  // Flips one bit of the signature and leaves the other fields valid, so the signature check is
  // what refuses this session.
  Session BadSignature() const {
    Session s = session_;
    s.Signature[0] ^= 1;
    return s;
  }

  std::unique_ptr<Service> service_ = std::move(*Service::New(
      observability::NewNopLogger(), Secret('s'), *NewTextStemmer(), ""));
  // Built from the same secret as service_, so tests can seal stored values for the service and
  // open what it stores. other_ has a different key and supplies well-formed values that the
  // service cannot open.
  std::unique_ptr<Scrambler> storage_ =
      std::move(*Scrambler::NewFromString(Secret('s')));
  std::unique_ptr<Scrambler> other_ =
      std::move(*Scrambler::NewFromString(Secret('o')));
  crypto::P256PrivateKey client_ = *crypto::P256PrivateKey::Generate();
  crypto::P256PublicKeyBytes client_public_ = *client_.PublicKey();
  Session session_;
  std::unique_ptr<Scrambler> session_key_;
};

TEST_F(FilesTest, EncryptEmptyFileToPersistent) {
  auto r = service_->EncryptFileToPersistent(CallContext(), {""});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // With no plaintext, the sealed value is just nonce and tag, 28 bytes.
  EXPECT_EQ(r->Data.size(), 28u);
  // Written out in full, where other tests compare with crypto::NewFingerprint, so a change to the
  // fingerprint's format is caught here.
  EXPECT_EQ(r->Fingerprint,
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
            "0");
  EXPECT_EQ(r->KeyID, storage_->KeyID());
  EXPECT_EQ(storage_->Decrypt(r->Data), "");
}

TEST_F(FilesTest, UnaryRoundTripThroughTheStorageKey) {
  const std::string plain = Pattern(5000);
  auto stored = service_->ReEncryptFileToPersistent(
      CallContext(), {session_, *session_key_->Encrypt(plain)});
  ASSERT_TRUE(stored.has_value()) << stored.error().message();
  EXPECT_EQ(storage_->Decrypt(stored->Data), plain);
  EXPECT_EQ(stored->KeyID, storage_->KeyID());
  // The fingerprint depends on the plaintext alone: the file that came sealed under the session
  // gets the same one as the file given in the clear.
  auto direct = service_->EncryptFileToPersistent(CallContext(), {plain});
  EXPECT_EQ(stored->Fingerprint, direct->Fingerprint);

  auto back =
      service_->ReEncryptFileToSession(CallContext(), {session_, stored->Data});
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(session_key_->Decrypt(back->Data), plain);
}

TEST_F(FilesTest, UnaryFailuresInTheirOrder) {
  // Well formed but sealed under a key the service does not have. It would fail to open, so
  // getting the session error in the first call shows that a missing session is noticed before the
  // data is opened.
  const std::string foreign = *other_->Encrypt("x");
  auto no_session =
      service_->ReEncryptFileToSession(CallContext(), {std::nullopt, foreign});
  EXPECT_TRUE(no_session.error().Is(ErrKind::kSessionRequired));

  // The stored file is opened before the session is looked at.
  auto both_bad = service_->ReEncryptFileToSession(CallContext(),
                                                   {BadSignature(), foreign});
  EXPECT_TRUE(
      both_bad.error().message().starts_with("decrypting file: decrypting: "))
      << both_bad.error().message();
  EXPECT_FALSE(both_bad.error().Is(ErrKind::kInvalidSignature));

  // The session is looked at before the data.
  auto bad_session = service_->ReEncryptFileToPersistent(
      CallContext(), {BadSignature(), "garbage"});
  EXPECT_TRUE(bad_session.error().Is(ErrKind::kInvalidSignature));
  auto no_session2 = service_->ReEncryptFileToPersistent(
      CallContext(), {std::nullopt, "garbage"});
  EXPECT_TRUE(no_session2.error().Is(ErrKind::kSessionRequired));

  auto bad_data =
      service_->ReEncryptFileToPersistent(CallContext(), {session_, foreign});
  EXPECT_TRUE(bad_data.error().message().starts_with("decrypting file: "))
      << bad_data.error().message();
}

TEST_F(FilesTest, EncryptStreamToPersistentAtChunkBoundaries) {
  // The sizes lie on and around the edges of a 1024-byte chunk, including an exact multiple, 3072.
  // The pieces cover single bytes, a length that does not line up with the chunks, and 4096, which
  // hands over each of these files in one Write.
  for (size_t size : {0, 1, 1023, 1024, 1025, 3 * 1024, 3000}) {
    for (size_t piece : {1, 1000, 4096}) {
      SCOPED_TRACE(testing::Message() << size << " in pieces of " << piece);
      const std::string plain = Pattern(size);
      auto r = service_->EncryptFileStreamToPersistent(
          CallContext(), {std::ssize(plain), kChunk});
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->TotalSize, std::ssize(plain));
      EXPECT_EQ(r->ChunkSize, kChunk);
      EXPECT_EQ(r->KeyID, storage_->KeyID());
      Fed out = Feed(*r->Operation, plain, piece);
      ASSERT_FALSE(out.error) << out.error->message();
      if (size == 0) {
        // An empty file still produces a stream of 45 bytes, not empty output.
        EXPECT_EQ(out.data.size(), 45u);
      }
      EXPECT_EQ(OpenStream(*storage_, out.data), plain);
      EXPECT_EQ(out.fingerprint, crypto::NewFingerprint(plain));
    }
  }
}

TEST_F(FilesTest, AnnouncedSizeMustMatchThePlaintext) {
  struct Case {
    int64_t announced;
    size_t given;
    std::string got;
  };
  // An input that ends early, or fits in one chunk, is reported with its exact size: 10 bytes
  // against 5 announced give "got 10". One that runs on past announced full chunks is reported as
  // one byte more than announced, so 5000 bytes against 2048 give "at least 2049".
  for (const Case& c : std::vector<Case>{{10, 5, "got 5"},
                                         {5, 10, "got 10"},
                                         {1024, 1025, "got at least 1025"},
                                         {2048, 1024, "got 1024"},
                                         {2048, 5000, "got at least 2049"}}) {
    SCOPED_TRACE(c.announced);
    auto r = service_->EncryptFileStreamToPersistent(CallContext(),
                                                     {c.announced, kChunk});
    ASSERT_TRUE(r.has_value());
    // Pieces of 5000 hand over each input in one Write. Feed records a failure from Write or Close
    // alike, so the test does not depend on which of them finds the mismatch.
    Fed out = Feed(*r->Operation, Pattern(c.given), 5000);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->message(),
              "encrypting storage stream: actual size does not match "
              "total_size: expected " +
                  std::to_string(c.announced) + ", " + c.got);
    EXPECT_TRUE(out.error->Is(ErrKind::kSizeMismatch));
  }
}

// `stream` with the size field of its header (bytes 17 to 24) set to
// `size`: a stream written without a known size then opens with a reader
// that requires one, since chunks do not authenticate the header.
std::string WithTotalSize(std::string stream, int64_t size) {
  for (int i = 0; i < 8; ++i) {
    // Big-endian: i = 0 puts the lowest byte at index 24 and i = 7 the highest at 17. For 3000, or
    // 0x0BB8, byte 24 becomes 0xB8, byte 23 0x0B and the rest 0. The stream must have at least 25
    // bytes.
    stream[24 - i] = static_cast<char>(static_cast<uint64_t>(size) >> (8 * i));
  }
  return stream;
}

TEST_F(FilesTest, NegativeSizeAnnouncesNone) {
  // The output carries the announced value and everything the input held;
  // no size check applies.
  struct Case {
    std::string name;
    int64_t announced;
    std::string plain;
    bool legacy;  // a stored "v1" value to session, else plain to storage
  };
  // With chunk size 0 the session stream uses chunks of 65536 bytes, so 70000 bytes need a second
  // one. The most negative value checks that the size is carried through unchanged and not negated
  // or clamped on the way.
  for (const Case& c : std::vector<Case>{
           {"v1 over a chunk", -1, Pattern(70000), true},
           {"v1 empty", -1, "", true},
           {"v1 most negative", std::numeric_limits<int64_t>::min(),
            Pattern(10), true},
           {"plain to storage", -1, Pattern(3000), false}}) {
    SCOPED_TRACE(c.name);
    Fed out;
    const Scrambler* reader = nullptr;
    if (c.legacy) {
      auto r = service_->ReEncryptFileStreamToSession(
          CallContext(), {session_, c.announced, 0, "v1"});
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->TotalSize, c.announced);
      out = Feed(*r->Operation, *storage_->Encrypt(c.plain));
      reader = session_key_.get();
    } else {
      auto r = service_->EncryptFileStreamToPersistent(CallContext(),
                                                       {c.announced, kChunk});
      ASSERT_TRUE(r.has_value()) << r.error().message();
      out = Feed(*r->Operation, c.plain);
      EXPECT_EQ(out.fingerprint, crypto::NewFingerprint(c.plain));
      reader = storage_.get();
    }
    ASSERT_FALSE(out.error) << out.error->message();
    // WithTotalSize writes up to index 24, so the header must be there before it is called.
    ASSERT_GE(out.data.size(), 25u);
    // Writing the announced size into the header changes nothing, which shows that the field
    // already held it.
    EXPECT_EQ(out.data, WithTotalSize(out.data, c.announced));
    EXPECT_EQ(OpenStream(*reader, WithTotalSize(out.data, std::ssize(c.plain))),
              c.plain);
  }
}

TEST_F(FilesTest, ReEncryptStoredFileToSession) {
  const std::string plain = Pattern(4000);
  // The service tests only for "v2", so an empty format is read as a "v1" value. The "v2" input
  // has chunks of 2048 bytes and arrives in pieces of 777, yet the output has the default chunk
  // size: input chunks do not shape the output.
  for (const auto& [format, stored] :
       std::vector<std::pair<std::string, std::string>>{
           {"v1", *storage_->Encrypt(plain)},
           {"", *storage_->Encrypt(plain)},
           {"v2", SealStream(*storage_, plain, 2048)}}) {
    SCOPED_TRACE(format);
    auto r = service_->ReEncryptFileStreamToSession(
        CallContext(), {session_, std::ssize(plain), 0, format});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    Fed out = Feed(*r->Operation, stored, 777);
    ASSERT_FALSE(out.error) << out.error->message();
    EXPECT_EQ(out.taken, stored.size());
    EXPECT_EQ(OpenStream(*session_key_, out.data), plain);
    // The chunk size is stored big-endian in bytes 1 to 4. The explicit length 4 is needed because
    // the literal begins with a NUL, which would otherwise end the string at once.
    EXPECT_EQ(out.data.substr(1, 4), std::string("\0\1\0\0", 4));  // 65536
  }
}

TEST_F(FilesTest, LegacyInputIsBoundedByTheMessageSize) {
  // A "v1" value is taken whole, so the service takes no more than one
  // message can hold and refuses the call before decrypting anything.
  constexpr int64_t kLimit = 100000;
  constexpr size_t kSealing = 28;  // nonce and tag
  // A service of its own, because the limit is fixed at construction. It shares the fixture's
  // secret, so it accepts session_ and opens what storage_ sealed.
  auto service =
      std::move(*Service::New(observability::NewNopLogger(), Secret('s'),
                              *NewTextStemmer(), "", kLimit));
  const std::string too_large =
      "encrypting session stream: reading source: reading legacy data: "
      "legacy data exceeds the message size limit of 100000 bytes";
  // Sealing adds 28 bytes, so 99972 bytes of plaintext give a stored value of exactly 100000, the
  // largest accepted; one byte more gives 100001.
  const std::string at_limit = Pattern(kLimit - kSealing);
  const struct {
    std::string name;
    std::string stored;
    std::string failure;  // empty: the file comes through
  } cases[] = {
      {"at the limit", *storage_->Encrypt(at_limit), ""},
      {"one byte over", *storage_->Encrypt(Pattern(kLimit - kSealing + 1)),
       too_large},
      {"far over", Pattern(10 * kLimit), too_large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = service->ReEncryptFileStreamToSession(CallContext(),
                                                   {session_, -1, 0, "v1"});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // The first piece of 70000 leaves room for 30000. The value at the limit fills that exactly;
    // the others offer 30001 and 70000 bytes and are refused with 70000 taken. The last input is
    // not a sealed value at all, yet it fails for its size, since opening waits for Close.
    Fed out = Feed(*r->Operation, c.stored, 70000);
    if (c.failure.empty()) {
      ASSERT_FALSE(out.error) << out.error->message();
      EXPECT_EQ(OpenStream(*session_key_,
                           WithTotalSize(out.data, std::ssize(at_limit))),
                at_limit);
    } else {
      ASSERT_TRUE(out.error);
      EXPECT_EQ(out.error->message(), c.failure);
      // Taking stopped within one piece of the limit.
      EXPECT_LE(out.taken, static_cast<size_t>(kLimit));
    }
  }
}

TEST_F(FilesTest, StreamFailureTexts) {
  const std::string plain = Pattern(3000);
  const std::string stream = SealStream(*session_key_, plain);
  struct Case {
    std::string name;
    // A function, so that each case starts its own operation when its turn comes; an operation is
    // used up by one run.
    std::function<std::unique_ptr<FileStreamOperation>()> start;
    std::string input;
    std::string prefix;
  };
  auto to_session = [&](std::string format) {
    // Copies `format`, a parameter that is gone by the time the returned function runs.
    // to_persistent may capture by reference, since what it uses lives until the test ends.
    return [=, this] {
      return std::move(service_
                           ->ReEncryptFileStreamToSession(
                               CallContext(),
                               {session_, std::ssize(plain), 0, format})
                           ->Operation);
    };
  };
  auto to_persistent = [&, this] {
    return std::move(service_
                         ->ReEncryptFileStreamToPersistent(
                             CallContext(),
                             {session_, std::ssize(plain), kChunk})
                         ->Operation);
  };
  // Each expected text reads from the outside in: the sealing stage, "reading source", the opening
  // stage, then the cause. Only the beginning is compared, which leaves the wording of the
  // innermost cause open.
  const std::vector<Case> cases = {
      {"v2 under another key", to_session("v2"), SealStream(*other_, plain),
       "encrypting session stream: reading source: decrypting storage "
       "stream: decrypting chunk 0: "},
      {"v1 under another key", to_session("v1"), *other_->Encrypt(plain),
       "encrypting session stream: reading source: decrypting legacy data: "
       "decrypting: "},
      {"session stream under another key", to_persistent,
       SealStream(*other_, plain),
       "encrypting storage stream: reading source: decrypting session "
       "stream: decrypting chunk 0: "},
      {"session stream cut short", to_persistent,
       stream.substr(0, stream.size() - 1),
       "encrypting storage stream: reading source: decrypting session "
       "stream: reading chunk: unexpected EOF"},
      {"session stream cut in its header", to_persistent, stream.substr(0, 3),
       "encrypting storage stream: reading source: decrypting session "
       "stream: reading header: unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The temporary that owns the operation lives until the end of this full expression, so the
    // reference stays valid throughout Feed.
    Fed out = Feed(*c.start(), c.input);
    ASSERT_TRUE(out.error);
    EXPECT_TRUE(out.error->message().starts_with(c.prefix))
        << out.error->message();
  }
}

TEST_F(FilesTest, ReEncryptSessionStreamToPersistent) {
  const std::string plain = Pattern(5000);
  auto r = service_->ReEncryptFileStreamToPersistent(
      CallContext(), {session_, std::ssize(plain), 2048});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // Input chunks of 1024, output chunks of 2048 and pieces of 333 do not line up, so data has to
  // be carried over between writes on both sides.
  Fed out = Feed(*r->Operation, SealStream(*session_key_, plain), 333);
  ASSERT_FALSE(out.error) << out.error->message();
  EXPECT_EQ(OpenStream(*storage_, out.data), plain);
  EXPECT_EQ(out.fingerprint, crypto::NewFingerprint(plain));
}

TEST_F(FilesTest, SessionChecksComeFirst) {
  // The calls themselves must fail, before an operation exists to take data. A missing session and
  // one with a bad signature are told apart by the kind of error.
  for (const std::optional<Session>& session :
       {std::optional<Session>(), std::optional<Session>(BadSignature())}) {
    auto to_session = service_->ReEncryptFileStreamToSession(
        CallContext(), {session, 0, 0, "v2"});
    ASSERT_FALSE(to_session.has_value());
    auto to_persistent = service_->ReEncryptFileStreamToPersistent(
        CallContext(), {session, 0, 0});
    ASSERT_FALSE(to_persistent.has_value());
    const ErrKind kind =
        session ? ErrKind::kInvalidSignature : ErrKind::kSessionRequired;
    EXPECT_TRUE(to_session.error().Is(kind));
    EXPECT_TRUE(to_persistent.error().Is(kind));
  }
}

TEST_F(FilesTest, DataAfterTheStoredStreamIsNotTaken) {
  // The operation takes what the stream holds and leaves the rest, which
  // belongs to no stream, for its caller to refuse.
  const std::string stored = SealStream(*storage_, Pattern(10));
  auto r = service_->ReEncryptFileStreamToSession(CallContext(),
                                                  {session_, 10, 0, "v2"});
  ASSERT_TRUE(r.has_value());
  // If the stream ends inside a piece, Write takes part of it; if it ends on the edge, the next
  // Write takes 0. Both are fewer than offered, so Feed stops and closes, and the surplus is not
  // counted.
  Fed out = Feed(*r->Operation, stored + "surplus", 5);
  ASSERT_FALSE(out.error) << out.error->message();
  EXPECT_EQ(out.taken, stored.size());
  EXPECT_EQ(OpenStream(*session_key_, out.data), Pattern(10));
}

}  // namespace
}  // namespace cryptoengine::service
