// The bridge between a bidirectional file stream call and the stream
// operation that serves it.
//
// After the handler has received and checked the request header, Run starts
// the operation with the read side of an input pipe and then runs, side by
// side, a receiving task (request data into the input pipe, until the
// request footer or the end of the client's sending) and a sending task
// (response header, then Output in messages of at most the chunk size). When
// both have finished without failure it sends the footer, sets the trailer
// "x-status: ok" and ends with OK. While the pipeline reads its input and
// writes its output, both tasks lend it their work: it receives request
// messages and sends response messages on its own thread, so no chunk is
// handed from thread to thread.
//
// The call has 1800 s from its start. Whatever ends it (a failure on either
// side, the client going away, the deadline), every task is released before
// Run returns: the input pipe is closed with an error, Output is closed, the
// call's context is cancelled, and a receive or send still waiting on the
// client at the deadline is cancelled. When both sides fail, the call
// reports the first failure; a refused pipe write only when nothing else
// failed, because the pipeline's own failure, if any, explains it.
#ifndef CRYPTO_ENGINE_RPC_FILE_STREAM_H_
#define CRYPTO_ENGINE_RPC_FILE_STREAM_H_

#include <grpcpp/server_context.h>
#include <grpcpp/support/sync_stream.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>

#include "common/byte_stream.h"
#include "common/call_context.h"
#include "common/error.h"
#include "common/one_shot.h"
#include "common/pipe.h"
#include "crypto/stream_encryptor.h"
#include "observability/spans.h"
#include "rpc/call_runner.h"
#include "rpc/errors.h"
#include "rpc/file_stream_checks.h"
#include "service/file_pipeline.h"

namespace cryptoengine::rpc {

inline constexpr std::chrono::seconds kFileStreamTimeout{1800};

// What a started stream operation hands to the bridge.
struct StartedStream {
  std::unique_ptr<ReadCloser> output;
  // The fingerprint queue and key identifier of the persistent operations;
  // null and empty for the to-session one.
  std::shared_ptr<OneShot<std::string>> fingerprints;
  std::string key_id;
};

// The coordination of one call's two sides: their outcomes, which failure
// the call reports, and waiting for both under the deadline. Thread-safe.
class StreamSides {
 public:
  enum class Side { kReceiving, kSending };

  // Records that `side` has finished with `status`; `secondary` marks a
  // failure that another side's failure explains.
  void Finish(Side side, grpc::Status status, bool secondary = false);

  // Waits until both sides have finished or `deadline` passes; false on the
  // deadline. `on_sending_failed` runs once, unlocked, when the sending side
  // finishes with a failure while the receiving side still runs.
  template <typename F>
  bool WaitBoth(std::chrono::steady_clock::time_point deadline,
                F&& on_sending_failed);
  void WaitBoth();

  // OK, or the failure the call reports.
  grpc::Status Outcome();

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool receiving_done_ = false;
  bool sending_done_ = false;
  bool receiving_failed_ = false;
  bool sending_failed_ = false;
  std::optional<grpc::Status> first_;      // first primary failure
  std::optional<grpc::Status> secondary_;  // a refused pipe write
};

template <typename F>
bool StreamSides::WaitBoth(std::chrono::steady_clock::time_point deadline,
                           F&& on_sending_failed) {
  std::unique_lock lock(mu_);
  bool reported = false;
  for (;;) {
    if (receiving_done_ && sending_done_) return true;
    if (sending_failed_ && !reported) {
      reported = true;
      lock.unlock();
      on_sending_failed();
      lock.lock();
      continue;
    }
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout &&
        !(receiving_done_ && sending_done_)) {
      return false;
    }
  }
}

// Serializes a stream's message events, which both sides report.
class LockedEvents {
 public:
  explicit LockedEvents(StreamEvents& events) : events_(events) {}
  void Received(bool ok) {
    std::lock_guard lock(mu_);
    events_.Received(ok);
  }
  void Sent(bool ok) {
    std::lock_guard lock(mu_);
    events_.Sent(ok);
  }

 private:
  std::mutex mu_;
  StreamEvents& events_;
};

// What a failed send reports: the transport gives no status of its own.
grpc::Status SendFailed();

// Cancels a call at its deadline unless destroyed first, so that a receive
// waiting on a silent client ends. Destroying it waits for its task.
class CancelAtDeadline {
 public:
  // Fails with "starting task: <cause>" when no thread can be started.
  static Result<CancelAtDeadline> Start(
      grpc::ServerContext* server_context,
      std::chrono::steady_clock::time_point deadline);
  CancelAtDeadline(CancelAtDeadline&&) = default;
  ~CancelAtDeadline();

 private:
  struct State {
    std::mutex mu;
    std::condition_variable done_changed;
    bool done = false;
  };
  CancelAtDeadline(std::unique_ptr<State> state, std::thread task)
      : state_(std::move(state)), task_(std::move(task)) {}

  std::unique_ptr<State> state_;
  std::thread task_;
};

template <typename Request, typename Response>
class FileStream {
 public:
  using Stream = grpc::ServerReaderWriter<Response, Request>;

  // The call's time, kFileStreamTimeout unless a test shortens it, runs
  // from here.
  FileStream(grpc::ServerContext* server_context,
             grpc::ServerReaderWriter<Response, Request>* stream,
             StreamEvents& events,
             std::chrono::nanoseconds timeout = kFileStreamTimeout)
      : server_context_(server_context),
        stream_(stream),
        events_(events),
        deadline_(DeadlineAfter(timeout)) {}

  // Receives the first message into `header`; INVALID_ARGUMENT "receiving
  // header: <cause>" when there is none, "first message must be header"
  // when it holds no header. A client that has sent nothing by the deadline
  // has its call cancelled.
  grpc::Status ReceiveHeader(Request* first) {
    bool ok = false;
    {
      Result<CancelAtDeadline> watch =
          CancelAtDeadline::Start(server_context_, deadline_);
      if (!watch) return newError(watch.error());
      ok = stream_->Read(first);
    }
    events_.Received(ok);
    if (!ok) {
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                          "receiving header: " + ReceiveError().message());
    }
    if (!first->has_header()) {
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                          "first message must be header");
    }
    return grpc::Status::OK;
  }

  // Runs the call once the header is checked. `start(ctx, input)` starts the
  // stream operation (named `start_name` in traces); `total_size` and
  // `chunk_size` go into the response header, 0 as 65536.
  template <typename Start>
  grpc::Status Run(const CallContext& call, const char* start_name,
                   int64_t total_size, uint32_t chunk_size, Start&& start) {
    std::stop_source stop;
    const auto deadline = deadline_;
    const CallContext ctx =
        call.WithDeadline(deadline).WithStopToken(stop.get_token());
    Pipe input = NewPipe();

    Result<StartedStream> started = [&] {
      observability::spans::ScopedSpan span =
          observability::spans::StartNamed(ctx, start_name);
      return start(span.context(), std::move(input.reader));
    }();
    if (!started) return newError(started.error());
    StartedStream& op = *started;
    // Releases every task of the pipeline on every way out.
    struct Release {
      std::stop_source& stop;
      PipeWriter& input;
      std::unique_ptr<ReadCloser>& output;
      ~Release() {
        stop.request_stop();
        input.CloseWithError(Error("context canceled"));
        output.reset();  // closes Output and waits for the pipeline
      }
    } release{stop, *input.writer, op.output};

    StreamSides sides;
    std::string hash;  // written by the receiving side before it finishes
    const uint32_t piece =
        chunk_size == 0 ? crypto::kDefaultChunkSize : chunk_size;
    Result<std::thread> receiving = service::StartTask(
        [&] { receiveStreamData(ctx, *input.writer, sides, &hash); });
    if (!receiving) return newError(receiving.error());
    Result<std::thread> sending = service::StartTask([&] {
      sides.Finish(StreamSides::Side::kSending,
                   sendResponse(total_size, piece, *op.output));
    });
    if (!sending) {
      // The receiving side ends with the client's next message.
      input.writer->CloseWithError(sending.error());
      sides.Finish(StreamSides::Side::kSending, newError(sending.error()));
    }
    const bool in_time = sides.WaitBoth(deadline, [&] {
      // Nothing will read the input any more: the next write fails.
      input.writer->CloseWithError(Error("sending side ended"));
    });
    if (!in_time) {
      stop.request_stop();
      input.writer->CloseWithError(Error("context deadline exceeded"));
      op.output->Close();
      server_context_->TryCancel();
      sides.WaitBoth();
    }
    receiving->join();
    if (sending) sending->join();

    if (grpc::Status s = sides.Outcome(); !s.ok()) return s;
    return finish(ctx, op, hash);
  }

 private:
  Error ReceiveError() const {
    return Error(server_context_->IsCancelled() ? "context canceled" : "EOF");
  }

  // How the receiving side ended: its status, the error to close the input
  // pipe with (none: the end of data), and whether the failure is the pipe
  // refusing data rather than the client.
  struct Reception {
    grpc::Status status;
    std::optional<Error> close_error;
    bool refused = false;
  };

  // The request's data as a byte source: each Read takes bytes of the
  // current message, receiving the next one when it is used up, until the
  // request ends (footer, end of the client's sending, failure or the
  // deadline). The end is recorded in `sides` before the reader sees it.
  class RequestSource final : public ByteSource {
   public:
    RequestSource(FileStream& bridge, const CallContext& ctx,
                  StreamSides& sides, std::string* hash)
        : bridge_(bridge), ctx_(ctx), sides_(sides), hash_(hash) {}

    Result<size_t> Read(std::span<uint8_t> out) override {
      while (at_ == message_.data().size()) {
        if (std::optional<Reception> end = Next()) {
          ended_ = true;
          sides_.Finish(StreamSides::Side::kReceiving, std::move(end->status));
          if (end->close_error) return Fail(std::move(*end->close_error));
          return 0;
        }
      }
      const size_t n = std::min(out.size(), message_.data().size() - at_);
      std::memcpy(out.data(), message_.data().data() + at_, n);
      at_ += n;
      return n;
    }

    bool ended() const { return ended_; }

    // Receives the rest of the request once its reader has stopped
    // (`refusal` says why): any data left in it is refused.
    Reception ReceiveRest(const Error& refusal) {
      const auto refused = [&] {
        return Reception{grpc::Status(grpc::StatusCode::INTERNAL,
                                      "writing to pipe: " + refusal.message()),
                         refusal, true};
      };
      if (at_ < message_.data().size()) return refused();
      for (;;) {
        if (std::optional<Reception> end = Next()) return std::move(*end);
        if (!message_.data().empty()) return refused();
      }
    }

   private:
    // Receives the next message; how the request ended if it did. Messages
    // without data payload (a second header) leave no bytes to read.
    std::optional<Reception> Next() {
      at_ = 0;
      if (Status done = ctx_.Err(); !done) {
        message_.Clear();
        return Reception{
            grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "stream timeout"),
            done.error()};
      }
      const bool ok = bridge_.stream_->Read(&message_);
      bridge_.events_.Received(ok);
      if (!ok) {
        message_.Clear();
        // The synchronous transport tells a cancelled call from the end of
        // the client's sending only through the call's state.
        if (!bridge_.server_context_->IsCancelled()) {
          return Reception{grpc::Status::OK, std::nullopt};
        }
        const Error err = bridge_.ReceiveError();
        return Reception{grpc::Status(grpc::StatusCode::INTERNAL,
                                      "receiving chunk: " + err.message()),
                         err};
      }
      if (message_.has_footer()) {
        if constexpr (requires { message_.footer().plaintext_hash(); }) {
          if (!message_.footer().plaintext_hash().empty()) {
            *hash_ = message_.footer().plaintext_hash();
          }
        }
        return Reception{grpc::Status::OK, std::nullopt};
      }
      return std::nullopt;
    }

    FileStream& bridge_;
    const CallContext& ctx_;
    StreamSides& sides_;
    std::string* const hash_;
    Request message_;
    size_t at_ = 0;  // bytes of the current message's data already read
    bool ended_ = false;
  };

  // Moves request data into the input pipe until the request ends. The
  // pipeline receives the messages itself, on its own thread, as it reads
  // (no hand-over per message); once it stops reading, or the pipe is
  // closed, the rest of the request is received here and data in it is
  // refused.
  void receiveStreamData(const CallContext& ctx, PipeWriter& input,
                         StreamSides& sides, std::string* hash) {
    observability::spans::ScopedSpan span = observability::spans::StartNamed(
        ctx, "cryptoengine::rpc::receiveStreamData");
    RequestSource source(*this, ctx, sides, hash);
    const Status fed = input.ReadFrom(source);
    // The source's end closed the pipe; otherwise (the only way ReadFrom
    // fails) a side was closed first.
    if (source.ended()) return;
    Reception r = source.ReceiveRest(fed.error());
    // The failure is recorded before the pipeline can see it.
    sides.Finish(StreamSides::Side::kReceiving, std::move(r.status), r.refused);
    if (r.close_error) {
      input.CloseWithError(std::move(*r.close_error));
    } else {
      input.Close();
    }
  }

  // Sends the response header and then Output, one message per read.
  // Closes Output on leaving, so that the pipeline's writes fail.
  grpc::Status sendResponse(int64_t total_size, uint32_t piece,
                            ReadCloser& output) {
    struct CloseOutput {
      ReadCloser& output;
      ~CloseOutput() { output.Close(); }
    } close_output{output};
    Response message;
    message.mutable_header()->set_total_size(total_size);
    message.mutable_header()->set_chunk_size(piece);
    const bool ok = stream_->Write(message);
    events_.Sent(ok);
    if (!ok) return SendFailed();
    return sendStreamData(output, piece);
  }

  // Packs the bytes written to it into data messages of `piece` bytes and
  // sends each as soon as it is full. Output's writer calls it on its own
  // thread, so that a sealed chunk goes from the pipeline into a message
  // without a hand-over.
  class MessageSink final : public ByteSink {
   public:
    MessageSink(FileStream& bridge, uint32_t piece)
        : bridge_(bridge), piece_(piece) {
      message_.mutable_data()->reserve(piece);
    }

    Status Write(std::span<const uint8_t> data) override {
      while (!data.empty()) {
        std::string& buffer = *message_.mutable_data();
        const size_t n = std::min<size_t>(data.size(), piece_ - buffer.size());
        buffer.append(reinterpret_cast<const char*>(data.data()), n);
        data = data.subspan(n);
        if (buffer.size() == piece_ && !Send()) {
          return Fail(SendFailed().error_message());
        }
      }
      return {};
    }

    // Sends what is left; false when sending failed, now or before.
    bool Flush() { return !failed_ && (message_.data().empty() || Send()); }
    bool failed() const { return failed_; }

   private:
    bool Send() {
      const bool ok = bridge_.stream_->Write(message_);
      bridge_.events_.Sent(ok);
      message_.mutable_data()->clear();
      failed_ = !ok;
      return ok;
    }

    FileStream& bridge_;
    const size_t piece_;
    Response message_;
    bool failed_ = false;
  };

  // Forwards Output in messages of `piece` bytes, the last one shorter:
  // message boundaries mean nothing to the client, and full messages cost
  // the transport least. What was read before a failure is sent first.
  grpc::Status sendStreamData(ReadCloser& output, uint32_t piece) {
    MessageSink sink(*this, piece);
    const Status drained = output.WriteTo(sink);
    if (!sink.Flush()) return SendFailed();
    if (!drained) {
      return grpc::Status(grpc::StatusCode::INTERNAL,
                          "reading result: " + drained.error().message());
    }
    return grpc::Status::OK;
  }

  // The response footer and the trailer, once the request has ended and
  // the output is complete.
  grpc::Status finish(const CallContext& ctx, StartedStream& op,
                      const std::string& hash) {
    Response message;
    auto* footer = message.mutable_footer();
    if constexpr (requires { footer->set_fingerprint(""); }) {
      std::string fingerprint = op.fingerprints->Get().value_or("");
      footer->set_hash_verified(verifyHash(hash, fingerprint));
      footer->set_fingerprint(std::move(fingerprint));
      footer->set_encryption_key_id(op.key_id);
    }
    const bool ok = stream_->Write(message);
    events_.Sent(ok);
    if (!ok) return SendFailed();
    setStreamOKTrailer(ctx);
    return grpc::Status::OK;
  }

  void setStreamOKTrailer(const CallContext& ctx) {
    observability::spans::ScopedSpan span = observability::spans::StartNamed(
        ctx, "cryptoengine::rpc::setStreamOKTrailer");
    server_context_->AddTrailingMetadata("x-status", "ok");
  }

  grpc::ServerContext* const server_context_;
  Stream* const stream_;
  LockedEvents events_;
  const CallContext::Clock::time_point deadline_;
};

}  // namespace cryptoengine::rpc

#endif  // CRYPTO_ENGINE_RPC_FILE_STREAM_H_
