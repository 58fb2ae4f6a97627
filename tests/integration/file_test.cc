// File operations as a calling service sees them over gRPC: whole files in
// one message, and the three bidirectional file streams, checked with the
// client's own implementation of the sealed formats.
#include <dirent.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <thread>

#include "client_crypto.h"
#include "client_stream.h"
#include "process.h"
#include "proto/grpc/crypto_engine_service.grpc.pb.h"
#include "service_fixture.h"

namespace cryptoengine::testing {
namespace {

namespace pb = qm_crypto_engine;
using Stub = pb::CryptoEngineService::Stub;

// The value of a byte depends on its position: byte 0 is 17, byte 1 is 148, byte 2 is 279 cut to
// 23. The factor 131 is odd, so the sequence repeats after 256 bytes and holds each byte value
// once per period. A shifted, lost or swapped piece therefore shows in a comparison unless the
// shift is a multiple of 256.
std::string Pattern(size_t n, size_t offset = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>((i + offset) * 131 + 17);
  return s;
}

std::string Hex(const std::string& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // The loop variable is unsigned because a negative char would give a negative index into kHex
  // after the shift. Byte 0x1f gives '1' and then 'f', two characters for each input byte.
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xf]);
  }
  return out;
}

// SHA-256 of bytes fed in pieces.
class Sha256Stream {
 public:
  // The context starts ready for input, so callers go straight to Update, any number of times, and
  // then call Final once. After Final the context would need a new init before it could take more
  // bytes.
  Sha256Stream() { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void Update(const std::string& piece) {
    EVP_DigestUpdate(ctx_.get(), piece.data(), piece.size());
  }
  // Gives the 32 raw bytes of the digest. The stream footers take this raw form, while
  // fingerprints are compared in hex, so callers wrap it in Hex where they need that.
  std::string Final() {
    std::string digest(32, '\0');
    EVP_DigestFinal_ex(
        ctx_.get(), reinterpret_cast<unsigned char*>(digest.data()), nullptr);
    return digest;
  }

 private:
  // The member is built before the constructor body runs, which lets the body use it. The deleter
  // is the OpenSSL free function, so the context goes away with the object.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_{EVP_MD_CTX_new(),
                                                               EVP_MD_CTX_free};
};

// --- request messages of the three streams ---

pb::EncryptFileStreamToPersistentRequest PersistentHeader(int64_t total,
                                                          uint32_t chunk) {
  // Nothing is checked here, so tests can send negative sizes and chunk sizes out of range. A
  // chunk of 0 is accepted by the service and answered with 65536.
  pb::EncryptFileStreamToPersistentRequest r;
  r.mutable_header()->set_total_size(total);
  r.mutable_header()->set_chunk_size(chunk);
  return r;
}

pb::FileStreamToSessionRequest ToSessionHeader(const pb::Session* session,
                                               int64_t total, uint32_t chunk,
                                               const std::string& format) {
  pb::FileStreamToSessionRequest r;
  // A null session leaves the field unset instead of sending an empty session. That is how the
  // tests reach the "session required" answer.
  if (session) *r.mutable_header()->mutable_session() = *session;
  r.mutable_header()->set_total_size(total);
  r.mutable_header()->set_chunk_size(chunk);
  r.mutable_header()->set_encryption_format(format);
  return r;
}

pb::ReEncryptFileStreamToPersistentRequest ReEncryptHeader(
    const pb::Session* session, int64_t total, uint32_t chunk) {
  pb::ReEncryptFileStreamToPersistentRequest r;
  // As in ToSessionHeader, a null pointer means that the message has no session field at all.
  if (session) *r.mutable_header()->mutable_session() = *session;
  r.mutable_header()->set_total_size(total);
  r.mutable_header()->set_chunk_size(chunk);
  return r;
}

template <typename Request>
Request Data(const std::string& bytes) {
  Request r;
  r.set_data(bytes);
  return r;
}

template <typename Request>
Request Footer(const std::string& hash = "") {
  Request r;
  // The choice is made at compile time from the request type. Since the test depends on the
  // template parameter, a footer without plaintext_hash selects the other branch instead of
  // failing to compile, and `hash` is then dropped.
  if constexpr (requires { r.mutable_footer()->set_plaintext_hash(hash); }) {
    r.mutable_footer()->set_plaintext_hash(hash);
  } else {
    // Touching the footer is enough to mark it as present, so the message still counts as a footer
    // although nothing in it is set.
    r.mutable_footer();
  }
  return r;
}

// --- running a call: the client sends on a thread of its own while it
// reads the responses, as the protocol requires ---

struct Outcome {
  // The status comes from Finish, so it is the server's final answer even when headers and data
  // arrived before a failure.
  grpc::Status status;
  int headers = 0;
  int64_t total_size = 0;
  // Stays 0 until a response header arrives. The size check in Call relies on this: a non-empty
  // data message ahead of the header exceeds 0 and fails the test.
  uint32_t chunk_size = 0;
  std::string data;  // unless a data sink was given
  int data_messages = 0;
  int footers = 0;
  std::string fingerprint;
  std::string key_id;
  bool hash_verified = false;
  // Empty when the trailer is absent, which the failure tests expect. A completed stream gives
  // "ok".
  std::string x_status;
  std::string stub_substitutions;  // the trailer, or "absent"
};

template <typename Request, typename Response>
using Stream = grpc::ClientReaderWriter<Request, Response>;

// Opens the call with `open(ctx)`, runs `send(stream)` beside the reads
// (it must end the client's sending itself, or the server must end the
// call), and gives everything received.
template <typename Request, typename Response>
Outcome Call(std::function<std::unique_ptr<Stream<Request, Response>>(
                 grpc::ClientContext*)>
                 open,
             std::function<void(Stream<Request, Response>&)> send,
             std::function<void(const std::string&)> data_sink = nullptr,
             grpc::ClientContext* context = nullptr) {
  // Used when the caller passes no context. Callers that cancel from inside `send` pass their own,
  // because they need a handle on the call. It is declared before the stream so that it is
  // destroyed after it.
  grpc::ClientContext own;
  grpc::ClientContext* ctx = context ? context : &own;
  auto stream = open(ctx);
  // Sending and reading must overlap. If the client wrote a large file to the end before its first
  // read, the responses could fill the flow control window, the server would stop reading, and
  // both sides would wait for each other. gRPC allows one writer and one reader at the same time
  // on a stream.
  std::thread sender([&] { send(*stream); });
  Outcome out;
  Response r;
  // Read gives false once the server has ended the call or the call has broken, so the loop needs
  // no knowledge of how many messages to expect.
  while (stream->Read(&r)) {
    if (r.has_header()) {
      ++out.headers;
      out.total_size = r.header().total_size();
      out.chunk_size = r.header().chunk_size();
    } else if (r.has_footer()) {
      ++out.footers;
      // Only response types whose footer has a fingerprint fill these fields. For the others the
      // branch is dropped at compile time, and fingerprint and key_id stay empty and hash_verified
      // stays false.
      if constexpr (requires { r.footer().fingerprint(); }) {
        out.fingerprint = r.footer().fingerprint();
        out.key_id = r.footer().encryption_key_id();
        out.hash_verified = r.footer().hash_verified();
      }
    } else {
      ++out.data_messages;
      // No data message may be larger than the chunk size the server announced. This is checked
      // for every call that goes through here, whatever the test itself is about.
      EXPECT_LE(r.data().size(), out.chunk_size);
      // With a sink the bytes are handed on and out.data stays empty, so a test can receive a
      // stream far larger than it wants to hold in memory.
      if (data_sink) {
        data_sink(r.data());
      } else {
        out.data += r.data();
      }
    }
  }
  // Finish comes before the join because the server may end a call while the client is still
  // sending. Once the call is over a pending Write returns false and the sender can leave its
  // loop. The trailers read below are valid only after Finish.
  out.status = stream->Finish();
  sender.join();
  const auto& trailers = ctx->GetServerTrailingMetadata();
  if (auto it = trailers.find("x-status"); it != trailers.end()) {
    // The trailer value is a view with a length and need not end in a zero byte, so it is copied
    // with its size.
    out.x_status = std::string(it->second.data(), it->second.size());
  }
  out.stub_substitutions = StubTrailer(*ctx);
  return out;
}

// Sends `first`, then `data` in messages of `piece` bytes, then `last`
// (when given), then ends the client's sending.
template <typename Request, typename Response>
std::function<void(Stream<Request, Response>&)> Sends(
    Request first, std::string data, size_t piece,
    std::optional<Request> last) {
  // Everything is captured by copy, since the closure runs later on the sender thread, after the
  // parameters of Sends are gone.
  return [=](Stream<Request, Response>& s) {
    // A false Write means the call is already over. The sender then just stops, and the reason
    // reaches the test through Finish on the reading side.
    if (!s.Write(first)) return;
    // The last piece is cut short by substr: 3000 bytes in pieces of 1000 make three messages,
    // while 3000 in pieces of 7000 make one. Empty data sends no data message. `piece` must be
    // above 0 or the loop would not advance.
    for (size_t at = 0; at < data.size(); at += piece) {
      if (!s.Write(Data<Request>(data.substr(at, piece)))) return;
    }
    // With nullopt the sending ends without a footer, which the service accepts as a normal end of
    // the file.
    if (last && !s.Write(*last)) return;
    s.WritesDone();
  };
}

class FileTest : public SessionTest {
 protected:
  // The header parameter is a whole request, not just its fields, so a test can pass a data or
  // footer message here to break the required order. The default piece of 7000 is not a multiple
  // of the chunk sizes used in these tests, so messages and chunks do not line up.
  Outcome EncryptToPersistent(
      pb::EncryptFileStreamToPersistentRequest header, const std::string& data,
      std::optional<pb::EncryptFileStreamToPersistentRequest> footer =
          Footer<pb::EncryptFileStreamToPersistentRequest>(),
      size_t piece = 7000) {
    return Call<pb::EncryptFileStreamToPersistentRequest,
                pb::EncryptFileStreamToPersistentResponse>(
        [&](grpc::ClientContext* c) {
          return stub_->EncryptFileStreamToPersistent(c);
        },
        Sends<pb::EncryptFileStreamToPersistentRequest,
              pb::EncryptFileStreamToPersistentResponse>(header, data, piece,
                                                         footer));
  }

  Outcome ToSession(pb::FileStreamToSessionRequest header,
                    const std::string& data, size_t piece = 7000) {
    // The lambda can hold `this` by reference to the frame because Call opens the stream and joins
    // the sender before it returns.
    return Call<pb::FileStreamToSessionRequest,
                pb::FileStreamToSessionResponse>(
        [&](grpc::ClientContext* c) {
          return stub_->ReEncryptFileStreamToSession(c);
        },
        Sends<pb::FileStreamToSessionRequest, pb::FileStreamToSessionResponse>(
            header, data, piece, Footer<pb::FileStreamToSessionRequest>()));
  }

  // An empty hash still sends a footer. The call then succeeds and reports hash_verified as false.
  Outcome ReEncryptToPersistent(
      pb::ReEncryptFileStreamToPersistentRequest header,
      const std::string& data, const std::string& hash = "") {
    return Call<pb::ReEncryptFileStreamToPersistentRequest,
                pb::ReEncryptFileStreamToPersistentResponse>(
        [&](grpc::ClientContext* c) {
          return stub_->ReEncryptFileStreamToPersistent(c);
        },
        Sends<pb::ReEncryptFileStreamToPersistentRequest,
              pb::ReEncryptFileStreamToPersistentResponse>(
            header, data, 5000,
            Footer<pb::ReEncryptFileStreamToPersistentRequest>(hash)));
  }

  // The service's fingerprint of `plain`: SHA-256 hex, then CRC-32.
  static std::string FingerprintPrefix(const std::string& plain) {
    // Covers the first 64 characters of a fingerprint. Tests cut the received value to that
    // length, or for an empty file add "0", the CRC-32 of no bytes written as a single digit.
    return Hex(Sha256(plain));
  }

  // Derived from a secret that the service is not given, so whatever is sealed with it is foreign
  // to both storage and session.
  const std::string other_key_ = DeriveKey("another storage secret");
};

// Takes one file through the three unary calls: session to storage, plaintext to storage, and
// storage to session. Each result is opened with the client's own code, so an error that the
// service makes in both directions cannot cancel itself out.
TEST_F(FileTest, WholeFilesRoundTrip) {
  const std::string plain = Pattern(100000);
  grpc::ClientContext c1;
  pb::ReEncryptFileToPersistentRequest to_storage;
  *to_storage.mutable_session() = session_;
  to_storage.set_data(Seal(session_key_, plain));
  pb::ReEncryptFileToPersistentResponse stored;
  ASSERT_TRUE(stub_->ReEncryptFileToPersistent(&c1, to_storage, &stored).ok());
  EXPECT_EQ(Open(storage_key_, stored.data()), plain);
  EXPECT_EQ(stored.fingerprint().substr(0, 64), FingerprintPrefix(plain));
  // The key id is computed from the decoded secret itself, as Base64 of its SHA-1, and not from
  // the key derived from that secret.
  EXPECT_EQ(stored.encryption_key_id(), Base64(Sha1(UnBase64Url(kTestSecret))));

  grpc::ClientContext c2;
  pb::EncryptFileToPersistentRequest direct;
  direct.set_data(plain);
  pb::EncryptFileToPersistentResponse encrypted;
  ASSERT_TRUE(stub_->EncryptFileToPersistent(&c2, direct, &encrypted).ok());
  // The fingerprint depends on the plaintext alone, so both routes into storage must give the same
  // one. The sealed bytes are not compared with each other, just opened.
  EXPECT_EQ(encrypted.fingerprint(), stored.fingerprint());
  EXPECT_EQ(Open(storage_key_, encrypted.data()), plain);

  grpc::ClientContext c3;
  pb::ReEncryptFileToSessionRequest to_session;
  *to_session.mutable_session() = session_;
  // Uses the output of the first call as input, so this also shows that the service can read what
  // it stored.
  to_session.set_data(stored.data());
  pb::ReEncryptFileToSessionResponse back;
  ASSERT_TRUE(stub_->ReEncryptFileToSession(&c3, to_session, &back).ok());
  EXPECT_EQ(Open(session_key_, back.data()), plain);
}

// A file opens whole or fails the call: its rewrap steps answer, as the text
// ones do, that nothing was replaced by the stub text.
TEST_F(FileTest, WholeFileCallsAnswerNoStubSubstitutions) {
  grpc::ClientContext c1;
  pb::ReEncryptFileToPersistentRequest to_storage;
  *to_storage.mutable_session() = session_;
  to_storage.set_data(Seal(session_key_, "file"));
  pb::ReEncryptFileToPersistentResponse stored;
  ASSERT_TRUE(stub_->ReEncryptFileToPersistent(&c1, to_storage, &stored).ok());
  // A success must carry the trailer with the value "0". A missing trailer would read "absent" and
  // fail here.
  EXPECT_EQ(StubTrailer(c1), "0");

  grpc::ClientContext c2;
  pb::ReEncryptFileToSessionRequest to_session;
  *to_session.mutable_session() = session_;
  to_session.set_data(stored.data());
  pb::ReEncryptFileToSessionResponse back;
  ASSERT_TRUE(stub_->ReEncryptFileToSession(&c2, to_session, &back).ok());
  EXPECT_EQ(StubTrailer(c2), "0");

  grpc::ClientContext c3;
  // Only the data changes; the request keeps its valid session. The failure therefore comes from
  // the foreign key, and a failed call must not carry the trailer.
  to_session.set_data(Seal(other_key_, "file"));
  EXPECT_FALSE(stub_->ReEncryptFileToSession(&c3, to_session, &back).ok());
  EXPECT_EQ(StubTrailer(c3), "absent");
}

TEST_F(FileTest, WholeFileFailures) {
  grpc::ClientContext c1;
  pb::ReEncryptFileToSessionRequest no_session;
  // The file is sealed with the real storage key, so the missing session is the one thing wrong
  // with this request.
  no_session.set_data(Seal(storage_key_, "x"));
  pb::ReEncryptFileToSessionResponse r1;
  grpc::Status s1 = stub_->ReEncryptFileToSession(&c1, no_session, &r1);
  EXPECT_EQ(s1.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(s1.error_message(), "session required");

  // A foreign file is reported before a broken session.
  grpc::ClientContext c2;
  pb::ReEncryptFileToSessionRequest foreign;
  *foreign.mutable_session() = session_;
  // Flipping one bit of the first byte breaks the signature while its length stays the same. at()
  // throws if the signature is empty, so the fixture has to supply a signed session.
  foreign.mutable_session()->mutable_signature()->at(0) ^= 1;
  foreign.set_data(Seal(other_key_, "x"));
  grpc::Status s2 = stub_->ReEncryptFileToSession(&c2, foreign, &r1);
  EXPECT_EQ(s2.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_TRUE(s2.error_message().starts_with("decrypting file: decrypting: "))
      << s2.error_message();

  grpc::ClientContext c3;
  pb::ReEncryptFileToPersistentRequest bad_signature;
  *bad_signature.mutable_session() = *foreign.mutable_session();
  // Here the order is the other way round from the case above. The data could not be opened
  // either, yet the expected answer is about the signature, since the session has to be accepted
  // before its key can open anything.
  bad_signature.set_data("not sealed at all");
  pb::ReEncryptFileToPersistentResponse r3;
  grpc::Status s3 = stub_->ReEncryptFileToPersistent(&c3, bad_signature, &r3);
  EXPECT_EQ(s3.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(s3.error_message(), "invalid signature");

  grpc::ClientContext c4;
  pb::EncryptFileToPersistentResponse r4;
  ASSERT_TRUE(stub_->EncryptFileToPersistent(&c4, {}, &r4).ok());
  // Sealing adds 28 bytes to the plaintext, so an empty file is stored as 28 bytes and not as
  // nothing. LegacyLimitTest relies on the same number.
  EXPECT_EQ(r4.data().size(), 28u);
  EXPECT_EQ(r4.fingerprint(), FingerprintPrefix("") + "0");
}

TEST_F(FileTest, StreamHeaderChecks) {
  using P = pb::EncryptFileStreamToPersistentRequest;
  using S = pb::FileStreamToSessionRequest;
  // The tests use the values just outside both ends, 1023 and 1048577. Zero is not refused, as
  // EmptyFileIsA45ByteStream shows.
  const std::string range = "chunk_size must be between 1024 and 1048576, got ";
  struct Case {
    std::string name;
    std::function<Outcome()> run;
    std::string message;
  };
  // Each case is a closure, so its call is made inside the loop below, where SCOPED_TRACE can name
  // it. Most headers have a single defect. The "v9" one has two, with a chunk size of 5 as well,
  // and fixes that the format is judged first.
  const std::vector<Case> cases = {
      {"data first", [&] { return EncryptToPersistent(Data<P>("x"), ""); },
       "first message must be header"},
      {"footer first", [&] { return ToSession(Footer<S>(), ""); },
       "first message must be header"},
      {"chunk 1023",
       [&] { return EncryptToPersistent(PersistentHeader(1, 1023), ""); },
       range + "1023"},
      {"chunk 1048577",
       [&] {
         return ReEncryptToPersistent(ReEncryptHeader(&session_, 1, 1048577),
                                      "");
       },
       range + "1048577"},
      {"negative size",
       [&] { return EncryptToPersistent(PersistentHeader(-1, 0), ""); },
       "total_size must be >= 0 (got -1)"},
      {"negative size re-encrypt",
       [&] {
         return ReEncryptToPersistent(ReEncryptHeader(&session_, -1, 0), "");
       },
       "total_size must be >= 0 (got -1)"},
      {"negative size v2",
       [&] { return ToSession(ToSessionHeader(&session_, -1, 0, "v2"), ""); },
       "total_size must be >= 0 (got -1)"},
      {"format V2",
       [&] { return ToSession(ToSessionHeader(&session_, 0, 0, "V2"), ""); },
       R"(unknown encryption_format: "V2" (expected v1 or v2))"},
      {"format before chunk size",
       [&] { return ToSession(ToSessionHeader(&session_, 0, 5, "v9"), ""); },
       R"(unknown encryption_format: "v9" (expected v1 or v2))"},
      {"format with a line feed",
       [&] { return ToSession(ToSessionHeader(&session_, 0, 0, "v\n2"), ""); },
       R"(unknown encryption_format: "v\n2" (expected v1 or v2))"},
      {"format in Cyrillic",
       [&] { return ToSession(ToSessionHeader(&session_, 0, 0, "в2"), ""); },
       R"(unknown encryption_format: "в2" (expected v1 or v2))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out = c.run();
    EXPECT_EQ(out.status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(out.status.error_message(), c.message);
    // A refused header must not be answered with a response header, so the client sees the error
    // before it could start to handle data.
    EXPECT_EQ(out.headers, 0);
    EXPECT_EQ(out.x_status, "");
  }

  // A client that ends its sending before any message.
  Outcome nothing = Call<P, pb::EncryptFileStreamToPersistentResponse>(
      [&](grpc::ClientContext* c) {
        return stub_->EncryptFileStreamToPersistent(c);
      },
      [](auto& s) { s.WritesDone(); });
  // The stream ends before its first message, so the answer speaks of the missing header and not
  // of a wrong first message.
  EXPECT_EQ(nothing.status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(nothing.status.error_message(), "receiving header: EOF");
}

// The refusal of a huge value quotes a bounded prefix of it, so the status
// still fits its trailer and the log line stays short.
TEST_F(FileTest, HugeFormatIsRefusedWithABoundedText) {
  // The format is 1048576 characters long. The expected text keeps 256 of them and puts the dots
  // after the closing quote to show that the value was cut.
  Outcome out = ToSession(
      ToSessionHeader(&session_, 0, 0, std::string(1 << 20, 'v')), "");
  EXPECT_EQ(out.status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(out.status.error_message(), "unknown encryption_format: \"" +
                                            std::string(256, 'v') +
                                            "\"... (expected v1 or v2)");
  // The log is written by another process, so the test waits for the line that ends the call
  // before it reads the output. Without the wait the long line might not be there yet and the
  // check would pass on nothing.
  ASSERT_TRUE(service_->WaitForStderr(R"("msg":"finished call")"));
  std::istringstream log(service_->Stderr());
  for (std::string line; std::getline(log, line);) {
    EXPECT_LT(line.size(), 4096u) << line.substr(0, 200);
  }
}

TEST_F(FileTest, EmptyFileIsA45ByteStream) {
  Outcome out = EncryptToPersistent(PersistentHeader(0, 0), "");
  ASSERT_TRUE(out.status.ok()) << out.status.error_message();
  EXPECT_EQ(out.headers, 1);
  EXPECT_EQ(out.total_size, 0);
  // The header asked for chunk size 0, and the response names the size the service chose instead.
  // Clients have to take the size from the response.
  EXPECT_EQ(out.chunk_size, 65536u);
  EXPECT_EQ(out.data.size(), 45u);
  // An empty file still produces data that has to be opened, so a client can tell an empty file
  // from a stream that brought nothing.
  EXPECT_EQ(OpenStream(storage_key_, out.data), "");
  EXPECT_EQ(out.footers, 1);
  EXPECT_EQ(out.fingerprint, FingerprintPrefix("") + "0");
  EXPECT_EQ(out.key_id, Base64(Sha1(UnBase64Url(kTestSecret))));
  EXPECT_EQ(out.x_status, "ok");
}

TEST_F(FileTest, HashVerification) {
  using P = pb::EncryptFileStreamToPersistentRequest;
  const std::string plain = Pattern(3000);
  // The footer takes the 32 raw bytes of the digest, not hex text.
  const std::string hash = Sha256(plain);
  // Only an exact match counts as verified. A hash that is short by one byte, wrong, empty or
  // missing does not fail the call: the file is still stored and opens, and the flag alone tells
  // the client that nothing was confirmed.
  const std::vector<std::pair<std::optional<P>, bool>> cases = {
      {Footer<P>(hash), true},
      {Footer<P>(hash.substr(0, 31)), false},
      {Footer<P>(std::string(32, 'x')), false},
      {Footer<P>(), false},
      {std::nullopt, false},  // sending closed without a footer
  };
  for (const auto& [footer, verified] : cases) {
    // With chunks of 1024 the 3000 bytes make two full chunks and a last one of 952, all sent in a
    // single message of 3000.
    Outcome out =
        EncryptToPersistent(PersistentHeader(3000, 1024), plain, footer);
    ASSERT_TRUE(out.status.ok()) << out.status.error_message();
    EXPECT_EQ(out.hash_verified, verified);
    EXPECT_EQ(out.chunk_size, 1024u);
    EXPECT_EQ(OpenStream(storage_key_, out.data), plain);
    EXPECT_EQ(out.x_status, "ok");
  }
}

TEST_F(FileTest, StreamsRoundTripBetweenKeys) {
  const std::string plain = Pattern(300000);
  // Plaintext to storage, with a second header in the middle that is ignored.
  using P = pb::EncryptFileStreamToPersistentRequest;
  Outcome stored = Call<P, pb::EncryptFileStreamToPersistentResponse>(
      [&](grpc::ClientContext* c) {
        return stub_->EncryptFileStreamToPersistent(c);
      },
      [&](auto& s) {
        s.Write(PersistentHeader(std::ssize(plain), 4096));
        s.Write(Data<P>(plain.substr(0, 1000)));
        // This header differs from the first in both values. If it were taken, the size check
        // would fail at 5 bytes or the chunk size below would read 2048.
        s.Write(PersistentHeader(5, 2048));
        // An empty data message in the middle must not be taken for the end of the file.
        s.Write(Data<P>(""));
        s.Write(Data<P>(plain.substr(1000)));
        s.Write(Footer<P>(Sha256(plain)));
        s.WritesDone();
      });
  ASSERT_TRUE(stored.status.ok()) << stored.status.error_message();
  EXPECT_EQ(stored.chunk_size, 4096u);
  EXPECT_GT(stored.data_messages, 1);
  EXPECT_EQ(OpenStream(storage_key_, stored.data), plain);
  EXPECT_TRUE(stored.hash_verified);
  EXPECT_EQ(stored.fingerprint.substr(0, 64), FingerprintPrefix(plain));

  // Storage "v2" to the session.
  Outcome to_session =
      ToSession(ToSessionHeader(&session_, std::ssize(plain), 0, "v2"),
                stored.data, 3333);
  ASSERT_TRUE(to_session.status.ok()) << to_session.status.error_message();
  EXPECT_EQ(to_session.chunk_size, 65536u);
  EXPECT_EQ(to_session.footers, 1);
  EXPECT_EQ(to_session.x_status, "ok");
  EXPECT_EQ(to_session.stub_substitutions, "0");
  EXPECT_EQ(OpenStream(session_key_, to_session.data), plain);

  // Session "v2" back to storage.
  Outcome back = ReEncryptToPersistent(
      ReEncryptHeader(&session_, std::ssize(plain), 1048576), to_session.data,
      Sha256(plain));
  ASSERT_TRUE(back.status.ok()) << back.status.error_message();
  EXPECT_EQ(OpenStream(storage_key_, back.data), plain);
  // The fingerprint survives a change of key and of chunk size because it is taken over the
  // plaintext.
  EXPECT_EQ(back.fingerprint, stored.fingerprint);
  EXPECT_TRUE(back.hash_verified);
  EXPECT_EQ(back.x_status, "ok");
  EXPECT_EQ(back.stub_substitutions, "0");
}

// A service whose storage secret was rotated: the fixture's secret is now
// the previous one, so storage_key_ is the old key.
class RotatedFileTest : public FileTest {
 protected:
  // The options are set in the constructor because gtest builds the fixture before it calls SetUp.
  // The secret here and the two constants below repeat the same literal and must be changed
  // together.
  RotatedFileTest() {
    options_.secret = "bmD3KTqaeXTcpfM0vA7eAMV0q5QuU7Qzs1DzvpO2LAZ=";
    options_.scrambler_extra =
        std::string("    PreviousSecretKeys: [\"") + kTestSecret + "\"]\n";
  }
  // The key the service should seal with from now on. Results are opened with it and not with
  // storage_key_, which proves that the data has moved to the new key.
  const std::string new_key_ =
      DeriveKey(UnBase64Url("bmD3KTqaeXTcpfM0vA7eAMV0q5QuU7Qzs1DzvpO2LAZ="));
  const std::string new_key_id_ =
      Base64(Sha1(UnBase64Url("bmD3KTqaeXTcpfM0vA7eAMV0q5QuU7Qzs1DzvpO2LAZ=")));
  // The counter has one series per old key, labelled with that key's id, so the id is built from
  // the former secret.
  const std::string old_series_ =
      "storage_previous_key_opened_total{key_id=\"" +
      Base64(Sha1(UnBase64Url(kTestSecret))) + "\"}";
};

TEST_F(RotatedFileTest, OldDataMovesToTheNewKeyThroughASession) {
  // Read before any call is made, so the value of 3 at the end belongs entirely to this test.
  EXPECT_EQ(MetricValue(options_.monitoring_port, old_series_), 0);

  // Text with a sealed value at a path.
  const std::string stored_text =
      R"({"text":")" + Base64(Seal(storage_key_, "hello")) + R"(","n":1})";
  grpc::ClientContext c1;
  pb::ReEncryptTextToSessionRequest to_session;
  *to_session.mutable_session() = session_;
  to_session.set_data(stored_text);
  // Names the field to rewrap. The number "n" beside it is not listed and passes through as
  // ordinary JSON.
  to_session.add_sensitive_data_json_paths("text");
  pb::ReEncryptTextToSessionResponse in_session;
  ASSERT_TRUE(stub_->ReEncryptTextToSession(&c1, to_session, &in_session).ok());
  grpc::ClientContext c2;
  pb::ReEncryptTextToPersistentRequest to_storage;
  *to_storage.mutable_session() = session_;
  to_storage.set_data(in_session.data());
  to_storage.add_sensitive_data_json_paths("text");
  pb::ReEncryptTextToPersistentResponse rewrapped;
  ASSERT_TRUE(
      stub_->ReEncryptTextToPersistent(&c2, to_storage, &rewrapped).ok());
  EXPECT_EQ(rewrapped.encryption_key_id(), new_key_id_);
  const std::string& text = rewrapped.data();
  // The searched text is 8 characters long, so `at` is the first character of the value. The next
  // quote ends it, since Base64 contains no quotes.
  const size_t at = text.find(R"("text":")") + 8;
  EXPECT_EQ(Open(new_key_, UnBase64(text.substr(at, text.find('"', at) - at))),
            "hello");

  // A "v1" file.
  const std::string plain = Pattern(100000);
  grpc::ClientContext c3;
  pb::ReEncryptFileToSessionRequest file_to_session;
  *file_to_session.mutable_session() = session_;
  // The test seals the file with the old key itself, standing in for data that was stored before
  // the rotation.
  file_to_session.set_data(Seal(storage_key_, plain));
  pb::ReEncryptFileToSessionResponse file_in_session;
  ASSERT_TRUE(
      stub_->ReEncryptFileToSession(&c3, file_to_session, &file_in_session)
          .ok());
  grpc::ClientContext c4;
  pb::ReEncryptFileToPersistentRequest file_to_storage;
  *file_to_storage.mutable_session() = session_;
  file_to_storage.set_data(file_in_session.data());
  pb::ReEncryptFileToPersistentResponse file_back;
  ASSERT_TRUE(
      stub_->ReEncryptFileToPersistent(&c4, file_to_storage, &file_back).ok());
  EXPECT_EQ(Open(new_key_, file_back.data()), plain);
  EXPECT_EQ(file_back.encryption_key_id(), new_key_id_);

  // A "v2" stream.
  Outcome stream_in_session =
      ToSession(ToSessionHeader(&session_, std::ssize(plain), 0, "v2"),
                SealStream(storage_key_, plain, 4096), 3333);
  ASSERT_TRUE(stream_in_session.status.ok())
      << stream_in_session.status.error_message();
  Outcome stream_back = ReEncryptToPersistent(
      ReEncryptHeader(&session_, std::ssize(plain), 0), stream_in_session.data);
  ASSERT_TRUE(stream_back.status.ok()) << stream_back.status.error_message();
  // Storage to session and back again is the whole migration: the first step opens with the old
  // key, the second seals with the new one.
  EXPECT_EQ(OpenStream(new_key_, stream_back.data), plain);
  EXPECT_EQ(stream_back.key_id, new_key_id_);

  // One value, one file and one stream were opened with the old key.
  EXPECT_EQ(MetricValue(options_.monitoring_port, old_series_), 3);
}

TEST_F(FileTest, LegacyStoredFileToSession) {
  const std::string plain = Pattern(70000);
  // An empty format means "v1". The input is one sealed value and not a chunked stream, and the
  // 70000 bytes come out as one full chunk of 65536 and a last one of 4464.
  for (const std::string format : {"v1", ""}) {
    // Neither size is checked for "v1"; the output has 64 KiB chunks.
    Outcome out =
        ToSession(ToSessionHeader(&session_, std::ssize(plain), 5, format),
                  Seal(storage_key_, plain));
    ASSERT_TRUE(out.status.ok()) << out.status.error_message();
    EXPECT_EQ(out.chunk_size, 65536u);
    EXPECT_EQ(OpenStream(session_key_, out.data), plain);
  }
}

TEST_F(FileTest, LegacyStoredFileOfUnknownSize) {
  // A negative total_size on "v1" input announces no size: the output
  // stream carries the value as given and holds the whole file, its last
  // chunk flagged as such. The test's reader needs a known size, so the
  // output's header is checked byte by byte and then given the real size
  // (chunks do not authenticate the header).
  const std::string plain = Pattern(150000);
  Outcome out = ToSession(ToSessionHeader(&session_, -1, 0, "v1"),
                          Seal(storage_key_, plain));
  ASSERT_TRUE(out.status.ok()) << out.status.error_message();
  EXPECT_EQ(out.total_size, -1);
  EXPECT_EQ(out.chunk_size, 65536u);
  EXPECT_EQ(out.x_status, "ok");
  ASSERT_GE(out.data.size(), 25u);
  // The first byte is 1, and the next four are the chunk size with the high byte first: 00 01 00
  // 00 is 65536. The length 5 is passed because the literal contains zero bytes, at which a plain
  // C string would end.
  EXPECT_EQ(out.data.substr(0, 5), std::string("\x01\x00\x01\x00\x00", 5));
  // The total size fills the eight bytes from 17 to 24. The value -1 is all ones there.
  EXPECT_EQ(out.data.substr(17, 8), std::string(8, '\xff'));
  std::string sized = out.data;
  // Writes the real size with the lowest byte last. 150000 is 0x0249f0, so byte 24 becomes f0,
  // byte 23 becomes 49, byte 22 becomes 02 and the rest become 0.
  for (int i = 0; i < 8; ++i) {
    sized[24 - i] = static_cast<char>(plain.size() >> (8 * i));
  }
  EXPECT_EQ(OpenStream(session_key_, sized), plain);
}

TEST_F(FileTest, StreamFailuresAfterTheStart) {
  const std::string plain = Pattern(200000);
  // `prefix` is compared with the start of the message only, so a case may leave out the tail that
  // follows the chunk number.
  struct Case {
    std::string name;
    std::function<Outcome()> run;
    grpc::StatusCode code;
    std::string prefix;
  };
  // Nested steps each put their own words in front of the error, so the text reads from the
  // outermost step to the cause. A change to any step's wording shows up in these cases.
  const std::string reading = "reading result: ";
  const std::vector<Case> cases = {
      {"foreign v2 stored file",
       [&] {
         return ToSession(
             ToSessionHeader(&session_, std::ssize(plain), 0, "v2"),
             SealStream(other_key_, plain, 65536));
       },
       grpc::StatusCode::INTERNAL,
       reading + "encrypting session stream: reading source: decrypting "
                 "storage stream: decrypting chunk 0: "},
      {"foreign session stream",
       [&] {
         return ReEncryptToPersistent(
             ReEncryptHeader(&session_, std::ssize(plain), 0),
             SealStream(other_key_, plain, 4096));
       },
       grpc::StatusCode::INTERNAL,
       reading + "encrypting storage stream: reading source: decrypting "
                 "session stream: decrypting chunk 0: "},
      {"fewer bytes than announced",
       [&] {
         // The client closes its sending in order, with a footer, so the service can name the
         // exact number it received: 50000.
         return EncryptToPersistent(PersistentHeader(100000, 0),
                                    plain.substr(0, 50000));
       },
       grpc::StatusCode::INTERNAL,
       reading + "encrypting storage stream: actual size does not match "
                 "total_size: expected 100000, got 50000"},
      {"more bytes than announced",
       [&] { return EncryptToPersistent(PersistentHeader(65536, 0), plain); },
       grpc::StatusCode::INTERNAL,
       reading + "encrypting storage stream: actual size does not match "
                 "total_size: expected 65536, got at least 65537"},
      {"session stream longer than announced",
       [&] {
         // With chunk size 0 the output uses chunks of 65536. The announced 1000 is passed within
         // the first of them, and the message reports that full chunk.
         return ReEncryptToPersistent(ReEncryptHeader(&session_, 1000, 0),
                                      SealStream(session_key_, plain, 4096));
       },
       grpc::StatusCode::INTERNAL,
       reading + "encrypting storage stream: actual size does not match "
                 "total_size: expected 1000, got 65536"},
      {"data after the stored stream",
       [&] {
         // The sealed stream is complete and correct; only the bytes after it are too many. The
         // step that opens it has finished by then, so the error comes from the side that is still
         // writing input and lacks the "reading result" words.
         return ToSession(
             ToSessionHeader(&session_, std::ssize(plain), 0, "v2"),
             SealStream(storage_key_, plain, 65536) + "surplus");
       },
       grpc::StatusCode::INTERNAL,
       "writing to pipe: io: read/write on closed pipe"},
      {"missing session",
       [&] { return ToSession(ToSessionHeader(nullptr, 1, 0, "v2"), plain); },
       grpc::StatusCode::INVALID_ARGUMENT, "session required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out = c.run();
    EXPECT_EQ(out.status.error_code(), c.code) << out.status.error_message();
    EXPECT_TRUE(out.status.error_message().starts_with(c.prefix))
        << out.status.error_message();
    // A failed stream may already have delivered a header and data. The missing footer and the
    // missing trailers are what set it apart from a complete one, so none of them may appear here.
    EXPECT_EQ(out.footers, 0);
    EXPECT_EQ(out.x_status, "");
    EXPECT_EQ(out.stub_substitutions, "absent");
  }
}

TEST_F(FileTest, MissingSessionIsAnsweredWithoutWaitingForData) {
  // The client sends its header and then nothing, not even the end of its
  // sending: the call must still end.
  grpc::ClientContext ctx;
  // The stream is driven by hand because the sending must stay open. No deadline is set, so a
  // service that waited for more input would leave the test hanging in Read.
  auto stream = stub_->ReEncryptFileStreamToSession(&ctx);
  ASSERT_TRUE(stream->Write(ToSessionHeader(nullptr, 10, 0, "v2")));
  pb::FileStreamToSessionResponse r;
  EXPECT_FALSE(stream->Read(&r));
  grpc::Status status = stream->Finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(status.error_message(), "session required");
}

TEST_F(FileTest, StreamCallsAreLoggedAndCounted) {
  using P = pb::EncryptFileStreamToPersistentRequest;
  const std::string plain = Pattern(3000);
  Outcome out = Call<P, pb::EncryptFileStreamToPersistentResponse>(
      [&](grpc::ClientContext* c) {
        return stub_->EncryptFileStreamToPersistent(c);
      },
      Sends<P, pb::EncryptFileStreamToPersistentResponse>(
          PersistentHeader(3000, 1024), plain, 1000, Footer<P>()));
  ASSERT_TRUE(out.status.ok()) << out.status.error_message();

  httplib::Client http("127.0.0.1", options_.monitoring_port);
  auto metrics = http.Get("/metrics");
  ASSERT_TRUE(metrics);
  // The closing brace is left off on purpose of the callers: each adds "}" itself, or first one
  // more label such as grpc_code.
  const std::string labels =
      R"({grpc_type="bidi_stream",grpc_service="qm_crypto_engine.CryptoEngineService",grpc_method="EncryptFileStreamToPersistent")";
  // Searching with the blank after the series name keeps out series that merely begin with the
  // same text. The result is the number as printed, or "missing", which then shows in the failure
  // message.
  auto value = [&](const std::string& series) {
    auto lines = LinesWith(metrics->body, series + " ");
    return lines.empty() ? std::string("missing")
                         : lines[0].substr(series.size() + 1);
  };
  // Header, three data messages and the footer in; all that came out.
  EXPECT_EQ(value("grpc_server_msg_received_total" + labels + "}"), "5");
  // The number of data messages is up to the service, so the expected value is taken from what the
  // client counted and not written as a constant.
  EXPECT_EQ(value("grpc_server_msg_sent_total" + labels + "}"),
            std::to_string(out.headers + out.data_messages + out.footers));
  EXPECT_EQ(value("grpc_server_handled_total" + labels + R"(,grpc_code="OK"})"),
            "1");
  // Exactly one line is expected, so nothing else in the fixture may make a logged call before
  // this point.
  const auto started = LinesWith(service_->Stderr(), R"("msg":"started call")");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_NE(started[0].find(R"("grpc.method":"EncryptFileStreamToPersistent")"),
            std::string::npos);
  EXPECT_NE(started[0].find(R"("grpc.method_type":"bidi_stream")"),
            std::string::npos);
}

// --- every task ends with its call ---

// The service process: the child of this test process running the binary.
pid_t ServicePid() {
  // Matching the parent id keeps out services started by other test processes running at the same
  // time.
  const std::string parent = std::to_string(getpid());
  DIR* proc = opendir("/proc");
  pid_t found = -1;
  while (dirent* e = readdir(proc)) {
    // The first four fields of a stat file are the pid, the name in brackets, the state and the
    // parent pid. Entries of /proc that are not processes fail to open or do not match, and are
    // passed over.
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string pid, comm, state, ppid;
    if (stat >> pid >> comm >> state >> ppid && ppid == parent &&
        comm.find("crypto-engine") != std::string::npos) {
      found = std::stoi(pid);
    }
  }
  closedir(proc);
  // Gives -1 when no such child exists, so callers that go on to use the number check it first.
  return found;
}

// "VmRSS ... VmHWM ..." of the process: its resident and peak memory.
std::string MemoryOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string out;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM") || line.starts_with("VmRSS")) {
      out += (out.empty() ? "" : ", ") + line;
    }
  }
  return out;
}

// Peak resident memory (VmHWM) of the process, in bytes.
int64_t PeakMemoryOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // The kernel gives the value in units of 1024 bytes. stoll skips the blanks and stops at the
    // unit, so "VmHWM: 2048 kB" becomes 2097152.
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6)) * 1024;
  }
  return -1;
}

// Linux lists one directory under task for each thread. The entries "." and ".." are left out by
// their first character.
int ThreadCount(pid_t pid) {
  DIR* tasks = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  int n = 0;
  while (dirent* e = readdir(tasks)) n += e->d_name[0] != '.';
  closedir(tasks);
  return n;
}

// ThreadCount without gRPC's executor threads, which the transport starts
// on demand (up to twice the cores) and keeps.
int ThreadCountBesideExecutor(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* tasks = opendir(dir.c_str());
  int n = 0;
  while (dirent* e = readdir(tasks)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(dir + "/" + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    // The kernel keeps 15 characters of a thread name, so the prefix is the cut form of the name
    // and has to stay exactly that long. A thread that ends before its name is read counts as an
    // ordinary one.
    n += !name.starts_with("default-executo");
  }
  closedir(tasks);
  return n;
}

// Gives bytes that were never sealed. The size is cast to int for OpenSSL, so n must stay below
// 2^31; the largest use here is 160000000.
std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n));
  return out;
}

// A service whose message size limit is 16 MB.
class LegacyLimitTest : public FileTest {
 protected:
  // The unit is decimal: the service reports this limit as 16000000 bytes, which kLimit repeats.
  LegacyLimitTest() { options_.max_receive_message_size = "16MB"; }
};

TEST_F(LegacyLimitTest, LegacyInputOverTheMessageSizeIsRefused) {
  // A "v1" value was stored as one message, so none is larger than the
  // limit: the service reads no further and decrypts nothing. Its memory
  // stays within a small multiple of the limit.
  constexpr size_t kLimit = 16'000'000;
  const std::string refused =
      "reading result: encrypting session stream: reading source: reading "
      "legacy data: legacy data exceeds the message size limit of 16000000 "
      "bytes";
  const pid_t pid = ServicePid();
  ASSERT_GT(pid, 0);
  // With the 28 bytes that sealing adds, this plaintext becomes exactly 16000000 bytes. One byte
  // more, kLimit - 27, is the smallest input that must be refused.
  const std::string at_limit = Pattern(kLimit - 28);
  const struct {
    std::string name;
    std::string stored;
    std::string failure;  // empty: the file comes through
  } cases[] = {
      {"80 MB sealed value", Seal(storage_key_, Pattern(80'000'000)), refused},
      {"160 MB of random bytes", RandomBytes(160'000'000), refused},
      {"one byte over", Seal(storage_key_, Pattern(kLimit - 27)), refused},
      {"at the limit", Seal(storage_key_, at_limit), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The peak can only rise while the process lives, so each case is judged by its own growth. A
    // case that stays below an earlier peak shows no growth at all.
    const int64_t peak_before = PeakMemoryOf(pid);
    const auto start = std::chrono::steady_clock::now();
    // The size is given as -1, so the service cannot refuse by the announcement and has to notice
    // the limit while it reads.
    Outcome out =
        ToSession(ToSessionHeader(&session_, -1, 0, "v1"), c.stored, 65536);
    const auto took = std::chrono::steady_clock::now() - start;
    // The growth allowed below is 4 * 16000000, or 64 MB. Holding the full 80 MB or 160 MB input
    // would go beyond that.
    const int64_t peak_after = PeakMemoryOf(pid);
    std::cout
        << c.name << ": peak memory " << peak_before / 1000000 << " MB -> "
        << peak_after / 1000000 << " MB, "
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
        << " ms\n";
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // (Sanitizer builds keep freed memory in quarantine, so there the
    // service's resident size says nothing about its own use.)
    EXPECT_LT(peak_after, peak_before + 4 * static_cast<int64_t>(kLimit));
#endif
    if (c.failure.empty()) {
      ASSERT_TRUE(out.status.ok()) << out.status.error_message();
      // As no size was announced, the header of the output holds -1. The real size is written over
      // it, high byte first, before the test's reader can open the stream.
      std::string sized = out.data;
      for (int i = 0; i < 8; ++i) {
        sized[24 - i] = static_cast<char>(at_limit.size() >> (8 * i));
      }
      EXPECT_EQ(OpenStream(session_key_, sized), at_limit);
    } else {
      EXPECT_EQ(out.status.error_code(), grpc::StatusCode::INTERNAL);
      EXPECT_EQ(out.status.error_message(), c.failure);
    }
  }
}

// A service that runs at most 4 file streams at once.
class StreamCapTest : public FileTest {
 protected:
  // Must agree with the number in the option string below and with the "limit 4" in the expected
  // refusal.
  static constexpr int kCap = 4;
  StreamCapTest() { options_.grpc_extra = "    MaxConcurrentFileStreams: 4\n"; }
};

TEST_F(StreamCapTest, SilentStreamsBeyondTheCapAreRefusedWhileUnaryCallsGoOn) {
  using P = pb::EncryptFileStreamToPersistentRequest;
  using PR = pb::EncryptFileStreamToPersistentResponse;
  const pid_t pid = ServicePid();
  ASSERT_GT(pid, 0);
  auto unary_answers = [&] {
    grpc::ClientContext ctx;
    // The deadline turns a starved call into a failed one, so the test reports the problem instead
    // of hanging.
    ctx.set_deadline(std::chrono::system_clock::now() +
                     std::chrono::seconds(5));
    google::protobuf::Empty empty;
    pb::GetEncryptionKeyIDResponse r;
    return stub_->GetEncryptionKeyID(&ctx, empty, &r).ok();
  };
  // Also makes the first call before the count below, so threads that start with the first
  // connection are part of the starting value.
  ASSERT_TRUE(unary_answers());
  const int before = ThreadCount(pid);

  // Each client sends its header and then nothing. A stream that runs
  // answers with its response header; one beyond the cap is refused at once.
  struct Silent {
    // The context is declared before the stream so that it outlives it. The pair lives on the heap
    // because a ClientContext cannot be moved and the stream keeps using it.
    grpc::ClientContext ctx;
    std::unique_ptr<grpc::ClientReaderWriter<P, PR>> stream;
  };
  std::vector<std::unique_ptr<Silent>> running;
  int refused = 0;
  // The streams are opened one after the other, and each is answered before the next starts. The
  // outcome is therefore exact: the first 4 run and the other 50 are refused.
  for (int i = 0; i < kCap + 50; ++i) {
    auto s = std::make_unique<Silent>();
    s->ctx.set_deadline(std::chrono::system_clock::now() +
                        std::chrono::seconds(60));
    s->stream = stub_->EncryptFileStreamToPersistent(&s->ctx);
    s->stream->Write(PersistentHeader(1000, 0));
    PR r;
    if (s->stream->Read(&r)) {
      EXPECT_TRUE(r.has_header());
      running.push_back(std::move(s));
      continue;
    }
    const grpc::Status status = s->stream->Finish();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(status.error_message(),
              "too many concurrent file streams (limit 4)");
    ++refused;
  }
  EXPECT_EQ(std::ssize(running), kCap);
  EXPECT_EQ(refused, 50);
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(unary_answers());
  // The bound below comes to `before` + 40. If each of the 50 refused streams had kept even one
  // thread, the count would pass it.
  const int during = ThreadCount(pid);
  std::cout << "threads: " << before << " before, " << during << " with "
            << kCap << " silent streams running and " << refused
            << " refused\n";
  // A running stream holds its server thread and at most four of its own;
  // the rest is slack for the transport's own threads.
  EXPECT_LE(during, before + 5 * kCap + 20);

  // All calls are cancelled before any is drained, so none of them waits for the one before it.
  // Finish follows only once Read has given false.
  for (auto& s : running) s->ctx.TryCancel();
  for (auto& s : running) {
    PR r;
    while (s->stream->Read(&r)) {
    }
    EXPECT_FALSE(s->stream->Finish().ok());
  }
}

TEST_F(FileTest, NoTaskOutlivesItsCall) {
  using P = pb::EncryptFileStreamToPersistentRequest;
  using PR = pb::EncryptFileStreamToPersistentResponse;
  using S = pb::FileStreamToSessionRequest;
  using SR = pb::FileStreamToSessionResponse;
  const std::string plain = Pattern(4 << 20);
  // Sealed once out here, because every round uses the same 4 MiB of foreign data.
  const std::string foreign = SealStream(other_key_, plain, 65536);
  auto open_persistent = [&](grpc::ClientContext* c) {
    return stub_->EncryptFileStreamToPersistent(c);
  };
  auto open_session = [&](grpc::ClientContext* c) {
    return stub_->ReEncryptFileStreamToSession(c);
  };

  // Goes through five ways for a call to end early, each leaving the service with work in progress
  // on a different side. Every call is finished and its sender joined before the round returns, so
  // what remains afterwards is the service's own.
  auto round = [&] {
    // Surplus input: far more than announced, still being sent.
    EXPECT_FALSE(
        EncryptToPersistent(PersistentHeader(10, 0), plain, Footer<P>(), 65536)
            .status.ok());
    // A pipeline failure while the receiving side is writing.
    EXPECT_FALSE(
        ToSession(ToSessionHeader(&session_, std::ssize(plain), 0, "v2"),
                  foreign, 65536)
            .status.ok());
    // A client that stops reading, then goes away.
    {
      grpc::ClientContext ctx;
      auto stream = stub_->EncryptFileStreamToPersistent(&ctx);
      std::thread sender([&] {
        // 64 MiB is exactly 1024 messages of 65536 bytes, so the amount sent would be correct.
        // What stops the stream is that nobody reads the responses.
        stream->Write(PersistentHeader(64 << 20, 0));
        for (int i = 0;
             i < 1024 && stream->Write(Data<P>(plain.substr(0, 65536))); ++i) {
        }
      });
      // Gives the buffers time to fill, so that the sender is likely to be blocked in Write when
      // the cancel arrives.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      ctx.TryCancel();
      // The join has to come after the cancel. A Write held up by flow control returns only when
      // the call ends, and here the cancel is what ends it.
      sender.join();
      PR r;
      while (stream->Read(&r)) {
      }
      EXPECT_FALSE(stream->Finish().ok());
    }
    // A client that disconnects mid-stream while reading.
    {
      grpc::ClientContext ctx;
      Outcome out = Call<S, SR>(
          open_session,
          [&](auto& s) {
            // Announces 1 GiB but sends 1 MiB of a valid stream, so the service is still waiting
            // for input when the client cancels.
            s.Write(ToSessionHeader(&session_, 1 << 30, 0, "v2"));
            s.Write(Data<S>(
                SealStream(storage_key_, plain, 65536).substr(0, 1 << 20)));
            ctx.TryCancel();
          },
          nullptr, &ctx);
      EXPECT_EQ(out.status.error_code(), grpc::StatusCode::CANCELLED);
    }
    // A client that stalls after its header, then goes away.
    {
      // The context is made here and passed to Call so that the sender can cancel the same call it
      // is writing to.
      grpc::ClientContext ctx;
      Outcome out = Call<P, PR>(
          open_persistent,
          [&](auto& s) {
            s.Write(PersistentHeader(1000, 0));
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            ctx.TryCancel();
          },
          nullptr, &ctx);
      EXPECT_FALSE(out.status.ok());
    }
  };

  const pid_t pid = ServicePid();
  ASSERT_GT(pid, 0);
  round();  // warms up the transport's own threads
  // Taken after one full round, so threads that the transport starts once and keeps are not
  // mistaken for leftovers.
  const int baseline = ThreadCountBesideExecutor(pid);
  round();
  round();
  // Every call's tasks end with the call: the count comes back.
  int now = ThreadCountBesideExecutor(pid);
  // Threads may end shortly after the client sees the end of its call, so the count is polled for
  // up to 30 seconds and the wait stops as soon as it is back. Two rounds were run, so a task left
  // behind in each would add up.
  for (int i = 0; i < 300 && now > baseline; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    now = ThreadCountBesideExecutor(pid);
  }
  EXPECT_LE(now, baseline);
}

// The largest stream the service is expected to carry: 1 GiB through
// EncryptFileStreamToPersistent, opened by the client in constant memory.
// Prints the service's resident memory before and at its peak.
TEST_F(FileTest, OneGiBStream) {
  using P = pb::EncryptFileStreamToPersistentRequest;
  constexpr int64_t kSize = int64_t{1} << 30;
  constexpr size_t kPiece = 65536;
  // One piece is made and sent 16384 times, which keeps the client's own memory small.
  const std::string piece = Pattern(kPiece);  // every piece the same
  const std::string idle = MemoryOf(ServicePid());

  // `sent` is used on the sender thread alone and `opened_hash` on the reading thread alone, so
  // neither needs a lock.
  Sha256Stream sent;
  Sha256Stream opened_hash;
  int64_t opened = 0;
  // Opens the sealed stream as it arrives and hands out the plaintext in parts. These are hashed
  // and counted, not kept.
  StreamOpener opener(storage_key_, [&](const std::string& p) {
    opened_hash.Update(p);
    opened += std::ssize(p);
  });
  Outcome out = Call<P, pb::EncryptFileStreamToPersistentResponse>(
      [&](grpc::ClientContext* c) {
        return stub_->EncryptFileStreamToPersistent(c);
      },
      [&](auto& s) {
        s.Write(PersistentHeader(kSize, 0));
        for (int64_t at = 0; at < kSize; at += kPiece) {
          sent.Update(piece);
          if (!s.Write(Data<P>(piece))) return;
        }
        // The hash can be known only after the last piece, which is why it travels in the footer
        // and not in the header.
        s.Write(Footer<P>(sent.Final()));
        s.WritesDone();
      },
      [&](const std::string& data) { opener.Feed(data); });
  ASSERT_TRUE(out.status.ok()) << out.status.error_message();
  // Checks the end of the sealed stream itself, in addition to the byte count below.
  EXPECT_TRUE(opener.Finish());
  EXPECT_EQ(opened, kSize);
  // Compares the service's fingerprint with what the client opened, and hash_verified compares it
  // with what the client sent. Together they cover both directions.
  EXPECT_EQ(out.fingerprint.substr(0, 64), Hex(opened_hash.Final()));
  EXPECT_TRUE(out.hash_verified);
  // Printed for the reader of the log. No bound is set on memory here; LegacyLimitTest is the test
  // that checks one.
  std::cout << "service memory idle: " << idle
            << "; after 1 GiB: " << MemoryOf(ServicePid()) << "\n";
}

}  // namespace
}  // namespace cryptoengine::testing
