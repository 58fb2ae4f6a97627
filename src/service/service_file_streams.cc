// Files of any size as byte streams. Each operation starts a pipeline of
// one or two tasks joined by pipes and answers at once; failures inside the
// pipeline reach the reader of Output as a read error.
//
//   decrypting task: Input -> plaintext pipe       (re-encrypting only)
//   encrypting task: plaintext -> output pipe -> Output
//
// Every read of Input and of the plaintext pipe goes through a
// ContextReader, so a pipeline stops at its next read once the call is over.
// A task releases its partners when it leaves: the encrypting task closes
// the plaintext pipe's read side (a decrypting task still writing then
// fails), and whichever task reads Input closes it (the caller's writes then
// fail). The encrypting task owns the decrypting one and joins it last.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>

#include "common/context_reader.h"
#include "common/pipe.h"
#include "observability/spans.h"
#include "service/file_pipeline.h"
#include "service/service.h"

namespace cryptoengine::service {
namespace {

namespace spans = observability::spans;

// Reads a whole "v1" value. None is larger than `max_size` (a stored value
// was one message), so reading stops there: what is held never exceeds it.
Result<std::string> ReadLegacy(ByteSource& source, size_t max_size) {
  std::string data;
  std::array<uint8_t, 64 * 1024> buffer;
  for (;;) {
    Result<size_t> n = source.Read(buffer);
    if (!n) return Fail(n.error());
    if (*n == 0) return data;
    if (*n > max_size - data.size()) {
      return Fail(fmt::format(
          "legacy data exceeds the message size limit of {} bytes", max_size));
    }
    if (data.capacity() - data.size() < *n) {
      data.reserve(
          std::min(max_size, std::max(2 * data.capacity(), data.size() + *n)));
    }
    data.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
}

// The plaintext of the whole "v1" value in `source`; the sealed copy is
// released before this returns.
Result<std::string> OpenLegacy(ByteSource& source,
                               const crypto::Decrypter& storage,
                               size_t max_size) {
  Result<std::string> sealed = ReadLegacy(source, max_size);
  if (!sealed) return Wrap("reading legacy data", sealed.error());
  Result<std::string> opened = storage.Decrypt(*sealed);
  if (!opened) return Wrap("decrypting legacy data", opened.error());
  return opened;
}

// Opens the stored file in `input` (a "v2" stream, or a whole "v1" value of
// at most `max_legacy_size` bytes for any other format) and writes its
// plaintext to `plaintext`, closing it with the end of data or the failure.
void DecryptStoredFile(const CallContext& ctx, const crypto::Decrypter& storage,
                       const std::string& format, size_t max_legacy_size,
                       std::unique_ptr<ReadCloser> input,
                       std::unique_ptr<PipeWriter> plaintext) {
  ContextReader source(ctx, *input);
  std::optional<Error> failure;
  if (format == "v2") {
    Result<crypto::StreamResult> r = storage.DecryptStream(source, *plaintext);
    if (!r) failure = r.error().Wrap("decrypting storage stream");
  } else if (Result<std::string> opened =
                 OpenLegacy(source, storage, max_legacy_size);
             !opened) {
    failure = opened.error();
  } else if (Status s = plaintext->Write(
                 {reinterpret_cast<const uint8_t*>(opened->data()),
                  opened->size()});
             !s) {
    failure = s.error();
  }
  input.reset();
  if (failure) plaintext->CloseWithError(std::move(*failure));
  plaintext->Close();
}

void DecryptSessionStream(const CallContext& ctx,
                          const crypto::Scrambler& session,
                          std::unique_ptr<ReadCloser> input,
                          std::unique_ptr<PipeWriter> plaintext) {
  ContextReader source(ctx, *input);
  Result<crypto::StreamResult> r = session.DecryptStream(source, *plaintext);
  input.reset();
  if (!r)
    plaintext->CloseWithError(r.error().Wrap("decrypting session stream"));
  plaintext->Close();
}

// What the encrypting task needs besides its source.
struct Encryption {
  CallContext ctx;
  const crypto::Scrambler* scrambler;
  int64_t total_size;
  int64_t chunk_size;
  const char* failure_context;  // "encrypting ... stream"
  std::unique_ptr<PipeWriter> output;
  std::shared_ptr<OneShot<std::string>> fingerprints;  // may be null
};

// Seals everything `source` gives into the output pipe. The fingerprint is
// queued before the end of the output is signalled.
void Encrypt(Encryption& e, ReadCloser& source) {
  ContextReader reader(e.ctx, source);
  Result<crypto::StreamResult> r = EncryptExactly(
      *e.scrambler, reader, *e.output, e.total_size, e.chunk_size);
  source.Close();
  if (r && e.fingerprints) e.fingerprints->Put(std::move(r->Fingerprint));
  if (e.fingerprints) e.fingerprints->Close();
  if (!r) e.output->CloseWithError(r.error().Wrap(e.failure_context));
  e.output->Close();
}

// The encrypting task of a re-encrypting pipeline: starts `decrypt` (which
// takes the plaintext pipe's write side) on a task of its own and seals what
// it gives.
template <typename Decrypt>
void ReEncrypt(Encryption e, Decrypt decrypt) {
  Pipe plaintext = NewPipe();
  Result<std::thread> decrypting =
      StartTask([decrypt = std::move(decrypt),
                 writer = std::move(plaintext.writer)]() mutable {
        decrypt(std::move(writer));
      });
  if (!decrypting) {
    if (e.fingerprints) e.fingerprints->Close();
    e.output->CloseWithError(decrypting.error().Wrap(e.failure_context));
    return;
  }
  Encrypt(e, *plaintext.reader);
  decrypting->join();
}

// Starts `task(Encryption)` as the pipeline's first task and gives the
// Output that owns it.
template <typename Task>
Result<std::unique_ptr<ReadCloser>> StartPipeline(Encryption e, Task task) {
  Pipe output = NewPipe();
  e.output = std::move(output.writer);
  Result<std::thread> thread =
      StartTask([e = std::move(e), task = std::move(task)]() mutable {
        task(std::move(e));
      });
  if (!thread) return Fail(thread.error());
  return std::make_unique<PipelineOutput>(std::move(output.reader),
                                          std::move(*thread));
}

}  // namespace

Result<ReEncryptFileStreamToSessionResponse>
Service::ReEncryptFileStreamToSession(
    const CallContext& ctx, ReEncryptFileStreamToSessionRequest request) const {
  spans::ScopedSpan span = spans::Start(ctx);
  Result<std::unique_ptr<crypto::Scrambler>> session =
      openSession(request.Session);
  if (!session) return Fail(session.error());

  const crypto::Decrypter& storage = *storageKeys_;
  const size_t max_legacy_size =
      static_cast<size_t>(std::max<int64_t>(maxLegacySize_, 0));
  Encryption e{span.context(),
               session->get(),
               request.TotalSize,
               request.ChunkSize,
               "encrypting session stream",
               nullptr,
               nullptr};
  auto task = [&storage, max_legacy_size, session = std::move(*session),
               input = std::move(request.Input),
               format =
                   std::move(request.EncryptionFormat)](Encryption e) mutable {
    const CallContext ctx = e.ctx;
    ReEncrypt(std::move(e), [&](std::unique_ptr<PipeWriter> plaintext) {
      DecryptStoredFile(ctx, storage, format, max_legacy_size, std::move(input),
                        std::move(plaintext));
    });
  };
  Result<std::unique_ptr<ReadCloser>> output =
      StartPipeline(std::move(e), std::move(task));
  if (!output) return Fail(output.error());
  return ReEncryptFileStreamToSessionResponse{
      request.TotalSize, request.ChunkSize, std::move(*output)};
}

Result<EncryptFileStreamToPersistentResponse>
Service::EncryptFileStreamToPersistent(
    const CallContext& ctx,
    EncryptFileStreamToPersistentRequest request) const {
  spans::ScopedSpan span = spans::Start(ctx);
  auto fingerprints = std::make_shared<OneShot<std::string>>();
  Encryption e{
      span.context(),    &storageScrambler_,          request.TotalSize,
      request.ChunkSize, "encrypting storage stream", nullptr,
      fingerprints};
  auto task = [input = std::move(request.Input)](Encryption e) {
    Encrypt(e, *input);
  };
  Result<std::unique_ptr<ReadCloser>> output =
      StartPipeline(std::move(e), std::move(task));
  if (!output) return Fail(output.error());
  return EncryptFileStreamToPersistentResponse{
      request.TotalSize,         request.ChunkSize,
      std::move(*output),        "",
      storageScrambler_.KeyID(), false,
      std::move(fingerprints)};
}

Result<ReEncryptFileStreamToPersistentResponse>
Service::ReEncryptFileStreamToPersistent(
    const CallContext& ctx,
    ReEncryptFileStreamToPersistentRequest request) const {
  spans::ScopedSpan span = spans::Start(ctx);
  Result<std::unique_ptr<crypto::Scrambler>> session =
      openSession(request.Session);
  if (!session) return Fail(session.error());

  auto fingerprints = std::make_shared<OneShot<std::string>>();
  Encryption e{
      span.context(),    &storageScrambler_,          request.TotalSize,
      request.ChunkSize, "encrypting storage stream", nullptr,
      fingerprints};
  auto task = [session = std::move(*session),
               input = std::move(request.Input)](Encryption e) mutable {
    const CallContext ctx = e.ctx;
    ReEncrypt(std::move(e), [&](std::unique_ptr<PipeWriter> plaintext) {
      DecryptSessionStream(ctx, *session, std::move(input),
                           std::move(plaintext));
    });
  };
  Result<std::unique_ptr<ReadCloser>> output =
      StartPipeline(std::move(e), std::move(task));
  if (!output) return Fail(output.error());
  return ReEncryptFileStreamToPersistentResponse{
      request.TotalSize,         request.ChunkSize,
      std::move(*output),        "",
      storageScrambler_.KeyID(), false,
      std::move(fingerprints)};
}

}  // namespace cryptoengine::service
