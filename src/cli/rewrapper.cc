/*
 * Re-seals stored data with two gRPC calls in a row under one session: storage form to session
 * form, then session form back to storage form. Payloads travel as single messages and are checked
 * through a trailer after each call. Files travel as bidirectional streams, with the session form
 * parked in an intermediate file between the two passes. The second pass starts after the first
 * has succeeded in full.
 */
#include "cli/rewrapper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include "cli/fd_stream.h"
#include "cli/files.h"
#include "cli/new_session.h"
#include "grpcclient/status.h"

namespace cryptoengine::cli {
namespace {

namespace pb = qm_crypto_engine;

constexpr size_t kPieceSize = 64 * 1024;
constexpr size_t kSealedOverhead = 28;  // nonce and tag of a "v1" file

// Reads errno when it runs, so it has to follow the failed system call before another call can
// overwrite the value.
Error SystemError(std::string_view what, const std::string& path) {
  return Error(std::string(what) + " " + path + ": " + std::strerror(errno));
}

// The trailer that counts values replaced by the stub text must be there
// and say 0.
Status CheckNothingReplaced(const grpc::ClientContext& ctx,
                            std::string_view method) {
  const auto& trailers = ctx.GetServerTrailingMetadata();
  auto it = trailers.find("x-stub-substitutions");
  // A missing trailer is refused like a bad count, since nothing then shows that the values
  // opened.
  if (it == trailers.end()) {
    return Fail(Error(std::string(method) +
                      ": no x-stub-substitutions trailer; nothing stored"));
  }
  // Metadata values are not null-terminated, hence the explicit length. The comparison is textual:
  // "0" passes, "3" and "00" do not.
  const std::string_view count(it->second.data(), it->second.size());
  if (count != "0") {
    return Fail(Error(std::string(method) + ": " + std::string(count) +
                      " values open under no configured key; nothing stored"));
  }
  return {};
}

// The plaintext size a stored file announces: a "v2" stream in its header,
// a "v1" sealed value by its length.
Result<int64_t> StoredTotalSize(int fd, const std::string& path, bool v2) {
  if (!v2) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return Fail(SystemError("reading", path));
    // Exactly 28 bytes is allowed and means an empty plaintext; 1028 bytes announce 1000. The
    // check also keeps the subtraction below from going under zero.
    if (st.st_size < static_cast<off_t>(kSealedOverhead)) {
      return Fail(Error(path + ": too short for a sealed file"));
    }
    return static_cast<int64_t>(st.st_size - kSealedOverhead);
  }
  // Filled by pread at a fixed offset, so the descriptor stays at its first byte and the whole
  // file, header included, can be streamed afterwards.
  std::array<uint8_t, 8> size;
  // Version (1), chunk size (4) and file nonce (12) come first.
  const ssize_t n = ::pread(fd, size.data(), size.size(), 17);
  if (n < 0) return Fail(SystemError("reading", path));
  if (n != static_cast<ssize_t>(size.size())) {
    return Fail(Error(path + ": too short for a \"v2\" stream header"));
  }
  // Big-endian, most significant byte first: 0 0 0 0 0 1 0 2 gives 1 * 256 + 2 = 258.
  uint64_t total = 0;
  for (uint8_t b : size) total = total << 8 | b;
  return static_cast<int64_t>(total);
}

// One file stream call: `header`, the bytes of `in_fd` as data messages
// and a footer go out while the response's data goes to `out_fd`. Gives
// the response's footer message.
template <typename Request, typename Response>
Result<Response> RunStream(grpc::ClientContext& ctx,
                           grpc::ClientReaderWriter<Request, Response>& stream,
                           const Request& header, int in_fd,
                           const std::string& in_path, int out_fd,
                           const std::string& out_path,
                           std::string_view method) {
  // Set by the receiving loop alone, while read_failure is set by the writer thread and looked at
  // after the join, so neither needs a lock.
  std::optional<Error> failure;  // of reading `in_fd` or writing `out_fd`
  std::optional<Error> read_failure;
  // Sending has its own thread because response data can arrive while the request is still going
  // out. In a single thread, full flow-control windows could leave client and server waiting for
  // each other. gRPC allows one reader and one writer at a time on a stream.
  std::thread writer([&] {
    bool ok = stream.Write(header);
    std::string piece(kPieceSize, '\0');
    while (ok) {
      const ssize_t n = ::read(in_fd, piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        read_failure = SystemError("reading", in_path);
        ctx.TryCancel();
        break;
      }
      if (n == 0) {
        Request footer;
        footer.mutable_footer();
        ok = stream.Write(footer);
        break;
      }
      Request data;
      data.set_data(piece.data(), static_cast<size_t>(n));
      ok = stream.Write(data);
    }
    stream.WritesDone();
  });
  Response message, footer;
  // Runs until Read gives false, also after a write failure: later data is then dropped while the
  // cancelled call winds down.
  while (stream.Read(&message)) {
    if (message.has_footer()) footer = message;
    if (message.payload_case() != Response::kData || failure) continue;
    if (Status s = WriteAll(out_fd, message.data(), out_path); !s) {
      failure = s.error();
      ctx.TryCancel();
    }
  }
  // The writer uses the stream and sets read_failure, so it must be over before Finish and before
  // that variable is read.
  writer.join();
  const grpc::Status status = stream.Finish();
  // Local errors come first: they cancelled the call, so its status could hide the cause.
  if (read_failure) return Fail(*read_failure);
  if (failure) return Fail(*failure);
  if (!status.ok()) {
    return Wrap(std::string(method), grpcclient::StatusError(status));
  }
  const auto& trailers = ctx.GetServerTrailingMetadata();
  auto it = trailers.find("x-status");
  if (it == trailers.end() ||
      std::string_view(it->second.data(), it->second.size()) != "ok") {
    return Fail(Error(std::string(method) + ": the stream did not end \"ok\""));
  }
  return footer;
}

}  // namespace

// connection_ is declared before stub_, so it already holds the channel when the stub is made; the
// parameter has been moved from by then.
Rewrapper::Rewrapper(Connection connection, pb::Session session)
    : connection_(std::move(connection)),
      stub_(pb::CryptoEngineService::NewStub(connection_.channel)),
      session_(std::move(session)) {}

Result<Rewrapper> Rewrapper::New(Connection connection) {
  Result<NewSession> created =
      CreateSession(connection, "crypto-engine-cli rewrap");
  if (!created) return Fail(created.error());
  return Rewrapper(std::move(connection), std::move(created->session));
}

Result<std::string> Rewrapper::Payload(
    const std::string& payload, const std::vector<std::string>& paths) const {
  pb::ReEncryptTextToSessionRequest to_session;
  *to_session.mutable_session() = session_;
  to_session.set_data(payload);
  for (const std::string& p : paths)
    to_session.add_sensitive_data_json_paths(p);
  pb::ReEncryptTextToSessionResponse session_sealed;
  {
    auto ctx = connection_.NewContext();
    grpc::Status status =
        stub_->ReEncryptTextToSession(ctx.get(), to_session, &session_sealed);
    if (!status.ok()) {
      return Wrap("ReEncryptTextToSession", grpcclient::StatusError(status));
    }
    // Checked before the second call, which would otherwise seal the stub text as if it were the
    // value.
    if (Status s = CheckNothingReplaced(*ctx, "ReEncryptTextToSession"); !s) {
      return Fail(s.error());
    }
  }
  pb::ReEncryptTextToPersistentRequest to_storage;
  *to_storage.mutable_session() = session_;
  to_storage.set_data(session_sealed.data());
  for (const std::string& p : paths)
    to_storage.add_sensitive_data_json_paths(p);
  pb::ReEncryptTextToPersistentResponse stored;
  auto ctx = connection_.NewContext();
  grpc::Status status =
      stub_->ReEncryptTextToPersistent(ctx.get(), to_storage, &stored);
  if (!status.ok()) {
    return Wrap("ReEncryptTextToPersistent", grpcclient::StatusError(status));
  }
  if (Status s = CheckNothingReplaced(*ctx, "ReEncryptTextToPersistent"); !s) {
    return Fail(s.error());
  }
  return stored.data();
}

Result<std::string> Rewrapper::File(const std::string& in, bool v2,
                                    const std::string& between,
                                    const std::string& out) const {
  ScopedFd input(::open(in.c_str(), O_RDONLY | O_CLOEXEC));
  if (input.get() < 0) return Fail(SystemError("reading", in));
  // Measured before the other files are created, so an unfit input leaves nothing behind.
  Result<int64_t> total = StoredTotalSize(input.get(), in, v2);
  if (!total) return Fail(total.error());

  // Stored form to the session.
  Result<int> between_fd = OpenPrivateForWriting(between, /*truncate=*/true);
  if (!between_fd) return Fail(between_fd.error());
  ScopedFd session_sealed(*between_fd);
  uint32_t chunk_size = 0;
  {
    pb::FileStreamToSessionRequest header;
    auto* h = header.mutable_header();
    *h->mutable_session() = session_;
    h->set_total_size(*total);
    h->set_encryption_format(v2 ? "v2" : "v1");
    auto ctx = connection_.NewContext();
    auto stream = stub_->ReEncryptFileStreamToSession(ctx.get());
    Result<pb::FileStreamToSessionResponse> done =
        RunStream(*ctx, *stream, header, input.get(), in, session_sealed.get(),
                  between, "ReEncryptFileStreamToSession");
    if (!done) {
      ::unlink(between.c_str());
      return Fail(done.error());
    }
  }
  // The session-sealed stream names its chunk size in its header; keep it.
  std::array<uint8_t, 4> chunk;
  // Offset 1 skips the version byte, and pread ignores the position that writing left at the end.
  // Bytes 0, 1, 0, 0 give 65536. Without four bytes, chunk_size stays 0 and is sent as that.
  if (::pread(session_sealed.get(), chunk.data(), chunk.size(), 1) == 4) {
    chunk_size = uint32_t{chunk[0]} << 24 | uint32_t{chunk[1]} << 16 |
                 uint32_t{chunk[2]} << 8 | chunk[3];
  }

  // Session form to storage under the current key.
  ScopedFd between_in(::open(between.c_str(), O_RDONLY | O_CLOEXEC));
  ::unlink(between.c_str());  // gone once read
  if (between_in.get() < 0) return Fail(SystemError("reading", between));
  // From here on the session form is reachable through its open descriptors alone: POSIX keeps an
  // unlinked file's data until the last one closes, so no later return has to remove it.
  Result<int> out_fd = OpenPrivateForWriting(out, /*truncate=*/true);
  if (!out_fd) return Fail(out_fd.error());
  ScopedFd output(*out_fd);
  pb::ReEncryptFileStreamToPersistentRequest header;
  auto* h = header.mutable_header();
  *h->mutable_session() = session_;
  h->set_total_size(*total);
  h->set_chunk_size(chunk_size);
  auto ctx = connection_.NewContext();
  auto stream = stub_->ReEncryptFileStreamToPersistent(ctx.get());
  Result<pb::ReEncryptFileStreamToPersistentResponse> done =
      RunStream(*ctx, *stream, header, between_in.get(), between, output.get(),
                out, "ReEncryptFileStreamToPersistent");
  if (!done) return Fail(done.error());
  // Success is reported after the data is flushed to disk; write errors the system held back can
  // surface here.
  if (::fsync(output.get()) != 0) return Fail(SystemError("writing", out));
  return done->footer().fingerprint();
}

}  // namespace cryptoengine::cli
