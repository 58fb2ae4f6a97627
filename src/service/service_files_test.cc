#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <stop_token>
#include <thread>

#include "common/base64.h"
#include "common/pipe.h"
#include "crypto/fingerprint.h"
#include "crypto/p256.h"
#include "service/service.h"
#include "service/text_stemmer.h"

namespace cryptoengine::service {
namespace {

using crypto::Scrambler;

constexpr int64_t kChunk = 1024;

std::string Secret(char fill) {
  return EncodeBase64(std::string(32, fill), Base64Alphabet::kUrlSafe);
}

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 31 + 7);
  return s;
}

// A ReadCloser over a string held by the caller.
class StringInput final : public ReadCloser {
 public:
  explicit StringInput(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(std::span<uint8_t> out) override {
    if (closed_) return Fail("read after close");
    return source_.Read(out);
  }
  void Close() override { closed_ = true; }

 private:
  std::string data_;
  MemorySource source_{data_, 700};  // pieces that straddle chunks
  bool closed_ = false;
};

std::unique_ptr<ReadCloser> Input(std::string data) {
  return std::make_unique<StringInput>(std::move(data));
}

// Everything Output gives, and its error if it ends with one.
struct Drained {
  std::string data;
  std::optional<Error> error;
};

Drained Drain(ReadCloser& output) {
  Drained d;
  std::array<uint8_t, 4096> buffer;
  for (;;) {
    Result<size_t> n = output.Read(buffer);
    if (!n) {
      d.error = n.error();
      return d;
    }
    if (*n == 0) return d;
    d.data.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
}

// The plaintext of a "v2" stream, or the reader's error text.
std::string OpenStream(const Scrambler& scrambler, const std::string& stream) {
  MemorySource source(stream);
  StringSink sink;
  Result<crypto::StreamResult> r = scrambler.DecryptStream(source, sink);
  if (!r) return "error: " + r.error().message();
  return sink.data();
}

std::string SealStream(const Scrambler& scrambler, const std::string& plain,
                       int64_t chunk = kChunk) {
  MemorySource source(plain);
  StringSink sink;
  EXPECT_TRUE(scrambler.EncryptStreamWithChunkSize(source, sink,
                                                   std::ssize(plain), chunk));
  return sink.data();
}

class FilesTest : public ::testing::Test {
 protected:
  FilesTest() {
    auto created = service_->CreateSession(
        CallContext(),
        {"user", std::string(client_public_.begin(), client_public_.end())});
    EXPECT_TRUE(created.has_value());
    session_ = created->Session;
    auto server =
        crypto::P256PublicKey::Parse(Bytes(session_.PublicKeyEncrypted));
    crypto::SharedSecret shared;
    EXPECT_TRUE(client_.SharedSecretWith(*server, shared).has_value());
    session_key_ = std::move(*Scrambler::New(
        std::string(shared.bytes().begin(), shared.bytes().end())));
  }

  Session BadSignature() const {
    Session s = session_;
    s.Signature[0] ^= 1;
    return s;
  }

  std::unique_ptr<Service> service_ = std::move(*Service::New(
      observability::NewNopLogger(), Secret('s'), *NewTextStemmer(), ""));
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
  EXPECT_EQ(r->Data.size(), 28u);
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
  auto direct = service_->EncryptFileToPersistent(CallContext(), {plain});
  EXPECT_EQ(stored->Fingerprint, direct->Fingerprint);

  auto back =
      service_->ReEncryptFileToSession(CallContext(), {session_, stored->Data});
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(session_key_->Decrypt(back->Data), plain);
}

TEST_F(FilesTest, UnaryFailuresInTheirOrder) {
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
  for (size_t size : {0, 1, 1023, 1024, 1025, 3 * 1024, 3000}) {
    SCOPED_TRACE(size);
    const std::string plain = Pattern(size);
    auto r = service_->EncryptFileStreamToPersistent(
        CallContext(), {std::ssize(plain), kChunk, Input(plain)});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->TotalSize, std::ssize(plain));
    EXPECT_EQ(r->ChunkSize, kChunk);
    EXPECT_EQ(r->KeyID, storage_->KeyID());
    Drained out = Drain(*r->Output);
    ASSERT_FALSE(out.error) << out.error->message();
    if (size == 0) {
      EXPECT_EQ(out.data.size(), 45u);
    }
    EXPECT_EQ(OpenStream(*storage_, out.data), plain);
    // The fingerprint is there, without waiting, once Output has ended.
    EXPECT_EQ(r->FingerprintCh->TryGet(), crypto::NewFingerprint(plain));
  }
}

TEST_F(FilesTest, AnnouncedSizeMustMatchThePlaintext) {
  struct Case {
    int64_t announced;
    size_t given;
    std::string got;
  };
  for (const Case& c : std::vector<Case>{{10, 5, "got 5"},
                                         {5, 10, "got 10"},
                                         {1024, 1025, "got at least 1025"},
                                         {2048, 1024, "got 1024"}}) {
    SCOPED_TRACE(c.announced);
    auto r = service_->EncryptFileStreamToPersistent(
        CallContext(), {c.announced, kChunk, Input(Pattern(c.given))});
    ASSERT_TRUE(r.has_value());
    Drained out = Drain(*r->Output);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->message(),
              "encrypting storage stream: actual size does not match "
              "total_size: expected " +
                  std::to_string(c.announced) + ", " + c.got);
    EXPECT_TRUE(out.error->Is(ErrKind::kSizeMismatch));
    EXPECT_EQ(r->FingerprintCh->Get(), std::nullopt);
  }
}

// `stream` with the size field of its header (bytes 17 to 24) set to
// `size`: a stream written without a known size then opens with a reader
// that requires one, since chunks do not authenticate the header.
std::string WithTotalSize(std::string stream, int64_t size) {
  for (int i = 0; i < 8; ++i) {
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
  for (const Case& c : std::vector<Case>{
           {"v1 over a chunk", -1, Pattern(70000), true},
           {"v1 empty", -1, "", true},
           {"v1 most negative", std::numeric_limits<int64_t>::min(),
            Pattern(10), true},
           {"plain to storage", -1, Pattern(3000), false}}) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<ReadCloser> output;
    std::shared_ptr<OneShot<std::string>> fingerprints;
    const Scrambler* reader = nullptr;
    if (c.legacy) {
      auto r = service_->ReEncryptFileStreamToSession(
          CallContext(),
          {session_, c.announced, 0, Input(*storage_->Encrypt(c.plain)), "v1"});
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->TotalSize, c.announced);
      output = std::move(r->Output);
      reader = session_key_.get();
    } else {
      auto r = service_->EncryptFileStreamToPersistent(
          CallContext(), {c.announced, kChunk, Input(c.plain)});
      ASSERT_TRUE(r.has_value()) << r.error().message();
      output = std::move(r->Output);
      fingerprints = r->FingerprintCh;
      reader = storage_.get();
    }
    Drained out = Drain(*output);
    ASSERT_FALSE(out.error) << out.error->message();
    ASSERT_GE(out.data.size(), 25u);
    EXPECT_EQ(out.data, WithTotalSize(out.data, c.announced));
    EXPECT_EQ(OpenStream(*reader, WithTotalSize(out.data, std::ssize(c.plain))),
              c.plain);
    if (fingerprints) {
      EXPECT_EQ(fingerprints->TryGet(), crypto::NewFingerprint(c.plain));
    }
  }
}

TEST_F(FilesTest, ReEncryptStoredFileToSession) {
  const std::string plain = Pattern(4000);
  for (const auto& [format, stored] :
       std::vector<std::pair<std::string, std::string>>{
           {"v1", *storage_->Encrypt(plain)},
           {"", *storage_->Encrypt(plain)},
           {"v2", SealStream(*storage_, plain, 2048)}}) {
    SCOPED_TRACE(format);
    auto r = service_->ReEncryptFileStreamToSession(
        CallContext(), {session_, std::ssize(plain), 0, Input(stored), format});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    Drained out = Drain(*r->Output);
    ASSERT_FALSE(out.error) << out.error->message();
    EXPECT_EQ(OpenStream(*session_key_, out.data), plain);
    EXPECT_EQ(out.data.substr(1, 4), std::string("\0\1\0\0", 4));  // 65536
  }
}

// Gives `piece` again and again, and counts the bytes it gave.
class EndlessInput final : public ReadCloser {
 public:
  explicit EndlessInput(std::string piece, size_t* given)
      : piece_(std::move(piece)), given_(given) {}
  Result<size_t> Read(std::span<uint8_t> out) override {
    const size_t n = std::min(out.size(), piece_.size());
    std::copy_n(piece_.begin(), n, out.begin());
    *given_ += n;
    return n;
  }
  void Close() override {}

 private:
  std::string piece_;
  size_t* given_;
};

TEST_F(FilesTest, LegacyInputIsBoundedByTheMessageSize) {
  // A "v1" value is read whole, so the service reads no more than one
  // message can hold and refuses the call before decrypting anything.
  constexpr int64_t kLimit = 100000;
  constexpr size_t kSealing = 28;  // nonce and tag
  auto service =
      std::move(*Service::New(observability::NewNopLogger(), Secret('s'),
                              *NewTextStemmer(), "", kLimit));
  const std::string too_large =
      "encrypting session stream: reading source: reading legacy data: "
      "legacy data exceeds the message size limit of 100000 bytes";
  size_t given = 0;
  struct Case {
    std::string name;
    std::function<std::unique_ptr<ReadCloser>()> input;
    std::string failure;  // empty: the file comes through
  };
  const std::string at_limit = Pattern(kLimit - kSealing);
  const std::vector<Case> cases = {
      {"at the limit", [&] { return Input(*storage_->Encrypt(at_limit)); }, ""},
      {"one byte over",
       [&] {
         return Input(*storage_->Encrypt(Pattern(kLimit - kSealing + 1)));
       },
       too_large},
      {"endless input",
       [&] { return std::make_unique<EndlessInput>(Pattern(70000), &given); },
       too_large},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = service->ReEncryptFileStreamToSession(
        CallContext(), {session_, -1, 0, c.input(), "v1"});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    Drained out = Drain(*r->Output);
    if (c.failure.empty()) {
      ASSERT_FALSE(out.error) << out.error->message();
      EXPECT_EQ(OpenStream(*session_key_,
                           WithTotalSize(out.data, std::ssize(at_limit))),
                at_limit);
    } else {
      ASSERT_TRUE(out.error);
      EXPECT_EQ(out.error->message(), c.failure);
    }
  }
  // Reading stopped within one read of the limit.
  EXPECT_LE(given, static_cast<size_t>(kLimit) + 64 * 1024);
}

TEST_F(FilesTest, StreamFailureTexts) {
  const std::string plain = Pattern(3000);
  struct Case {
    std::string name;
    std::function<std::unique_ptr<ReadCloser>()> run;
    std::string prefix;
  };
  auto to_session = [&](std::string stored, std::string format) {
    return [=, this] {
      return std::move(service_
                           ->ReEncryptFileStreamToSession(
                               CallContext(), {session_, std::ssize(plain), 0,
                                               Input(stored), format})
                           ->Output);
    };
  };
  const std::vector<Case> cases = {
      {"v2 under another key", to_session(SealStream(*other_, plain), "v2"),
       "encrypting session stream: reading source: decrypting storage "
       "stream: decrypting chunk 0: "},
      {"v1 under another key", to_session(*other_->Encrypt(plain), "v1"),
       "encrypting session stream: reading source: decrypting legacy data: "
       "decrypting: "},
      {"session stream under another key",
       [&, this] {
         return std::move(
             service_
                 ->ReEncryptFileStreamToPersistent(
                     CallContext(), {session_, std::ssize(plain), kChunk,
                                     Input(SealStream(*other_, plain))})
                 ->Output);
       },
       "encrypting storage stream: reading source: decrypting session "
       "stream: decrypting chunk 0: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<ReadCloser> output = c.run();
    Drained out = Drain(*output);
    ASSERT_TRUE(out.error);
    EXPECT_TRUE(out.error->message().starts_with(c.prefix))
        << out.error->message();
  }
}

TEST_F(FilesTest, ReEncryptSessionStreamToPersistent) {
  const std::string plain = Pattern(5000);
  auto r = service_->ReEncryptFileStreamToPersistent(
      CallContext(), {session_, std::ssize(plain), 2048,
                      Input(SealStream(*session_key_, plain))});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  Drained out = Drain(*r->Output);
  ASSERT_FALSE(out.error) << out.error->message();
  EXPECT_EQ(OpenStream(*storage_, out.data), plain);
  EXPECT_EQ(r->FingerprintCh->TryGet(), crypto::NewFingerprint(plain));
}

TEST_F(FilesTest, SessionChecksComeFirstAndStartNothing) {
  for (const std::optional<Session>& session :
       {std::optional<Session>(), std::optional<Session>(BadSignature())}) {
    auto to_session = service_->ReEncryptFileStreamToSession(
        CallContext(), {session, 0, 0, Input(""), "v2"});
    ASSERT_FALSE(to_session.has_value());
    auto to_persistent = service_->ReEncryptFileStreamToPersistent(
        CallContext(), {session, 0, 0, Input("")});
    ASSERT_FALSE(to_persistent.has_value());
    const ErrKind kind =
        session ? ErrKind::kInvalidSignature : ErrKind::kSessionRequired;
    EXPECT_TRUE(to_session.error().Is(kind));
    EXPECT_TRUE(to_persistent.error().Is(kind));
  }
}

TEST_F(FilesTest, CancelledCallStopsThePipeline) {
  std::stop_source stop;
  const CallContext ctx = CallContext().WithStopToken(stop.get_token());
  Pipe input = NewPipe();
  auto r = service_->ReEncryptFileStreamToPersistent(
      ctx, {session_, 100000, kChunk, std::move(input.reader)});
  ASSERT_TRUE(r.has_value());
  stop.request_stop();
  // The pipeline is waiting on Input: its next read sees the cancellation.
  std::thread feeder([&] {
    (void)input.writer->Write(Bytes(SealStream(*session_key_, Pattern(10))));
  });
  Drained out = Drain(*r->Output);
  feeder.join();
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(out.error->message().starts_with(
      "encrypting storage stream: reading source: "))
      << out.error->message();
  EXPECT_TRUE(out.error->message().ends_with("context canceled"));
}

TEST_F(FilesTest, AbandonedPipelineReleasesItsFeeder) {
  // A feeder still writing when the reader of Output gives up fails instead
  // of waiting, and destroying Output returns once it has.
  Pipe input = NewPipe();
  auto r = service_->EncryptFileStreamToPersistent(
      CallContext(), {1 << 20, kChunk, std::move(input.reader)});
  ASSERT_TRUE(r.has_value());
  const std::string piece = Pattern(8192);
  std::thread feeder([&] {
    while (input.writer->Write(Bytes(piece))) {
    }
  });
  std::array<uint8_t, 100> some;
  ASSERT_TRUE(r->Output->Read(some).has_value());
  r->Output.reset();
  feeder.join();
}

TEST_F(FilesTest, SurplusInputFailsItsWriter) {
  // The pipeline takes what the stream holds; the writer of surplus input
  // then fails instead of waiting forever.
  Pipe input = NewPipe();
  auto r = service_->ReEncryptFileStreamToSession(
      CallContext(), {session_, 10, 0, std::move(input.reader), "v2"});
  ASSERT_TRUE(r.has_value());
  std::thread feeder([&] {
    ASSERT_TRUE(input.writer->Write(Bytes(SealStream(*storage_, Pattern(10)))));
    EXPECT_FALSE(input.writer->Write(Bytes("surplus")));
  });
  Drained out = Drain(*r->Output);
  feeder.join();
  ASSERT_FALSE(out.error) << out.error->message();
  EXPECT_EQ(OpenStream(*session_key_, out.data), Pattern(10));
}

}  // namespace
}  // namespace cryptoengine::service
