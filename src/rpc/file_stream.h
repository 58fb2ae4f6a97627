// The file streams on gRPC's callback API: a stream is a task, not a thread.
//
// The first message must hold the request header; the method's starter
// checks it and starts the stream operation, and the response header goes
// out. Each later message is handed to the operation through the call queue
// (CallQueue::RunOrResume), one at a time and in order, and the bytes it writes
// go out in data messages of the chunk size (the last one shorter). The request
// ends with its footer or the end of the client's sending: the operation writes
// the rest, the response footer goes out, and the call ends OK with the trailer
// "x-status: ok" and those the starter names.
//
// Flow control: the next message is read only while at most one waits for
// a worker and few responses wait to go out, so a stream holds a few
// messages and a chunk or two whatever the file's size, and a stream that
// waits on its client holds no thread.
//
// The call ends otherwise:
//   - no header: INVALID_ARGUMENT "receiving header: EOF" or "first message
//     must be header"; the starter's refusal as it gives it;
//   - the operation's failure: INTERNAL "reading result: <cause>", after the
//     bytes written before it;
//   - request data after the end of a stream being opened: INTERNAL
//     "writing to pipe: io: read/write on closed pipe" (the text callers
//     have always seen), after the whole response but its footer;
//   - the client going away or a failed send: CANCELLED "context canceled";
//   - the call's time (kFileStreamTimeout from its start) running out:
//     DEADLINE_EXCEEDED "stream timeout", and the call is cancelled.
#ifndef CRYPTO_ENGINE_RPC_FILE_STREAM_H_
#define CRYPTO_ENGINE_RPC_FILE_STREAM_H_

#include <grpcpp/alarm.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/server_callback.h>

#include <chrono>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/call_context.h"
#include "crypto/stream_encryptor.h"
#include "observability/spans.h"
#include "rpc/call_queue.h"
#include "rpc/call_runner.h"
#include "rpc/contract_method.h"
#include "rpc/errors.h"
#include "rpc/file_stream_checks.h"
#include "service/files.h"

namespace cryptoengine::rpc {

inline constexpr std::chrono::seconds kFileStreamTimeout{1800};

// What a stream's header starts.
struct StartedStream {
  std::unique_ptr<service::FileStreamOperation> operation;
  int64_t total_size = 0;   // for the response header
  uint32_t chunk_size = 0;  // for the response header; 0 as 65536
  std::string key_id;       // for the footer of the persistent operations
  // Trailers the call ends with when it ends OK, beside "x-status: ok".
  std::vector<std::pair<std::string, std::string>> ok_trailers;
};

// Checks the header message and starts the operation, or gives the status
// that ends the call.
template <typename Request>
using StreamStarter = std::function<std::expected<StartedStream, grpc::Status>(
    const Request& header, const CallContext& ctx)>;

// Packs the bytes written to it into data messages of `piece` bytes,
// appending each to `full` as it fills.
template <typename Response>
class MessagePacker final : public ByteSink {
 public:
  MessagePacker(uint32_t piece, Response& partial, std::vector<Response>& full)
      : piece_(piece), partial_(partial), full_(full) {}

  Status Write(std::span<const uint8_t> data) override {
    while (!data.empty()) {
      std::string& buffer = *partial_.mutable_data();
      if (buffer.capacity() < piece_) buffer.reserve(piece_);
      const size_t n = std::min<size_t>(data.size(), piece_ - buffer.size());
      buffer.append(reinterpret_cast<const char*>(data.data()), n);
      data = data.subspan(n);
      if (buffer.size() == piece_) Flush();
    }
    return {};
  }

  // Sends on what is held, if anything.
  void Flush() {
    if (!partial_.has_data() || partial_.data().empty()) return;
    full_.push_back(std::move(partial_));
    partial_.Clear();
  }

 private:
  const uint32_t piece_;
  Response& partial_;
  std::vector<Response>& full_;
};

// The reactor of one file stream; it deletes itself once gRPC is done with
// the call, no worker holds it and its timer has ended.
template <typename Request, typename Response>
class FileStreamReactor final
    : public grpc::ServerBidiReactor<Request, Response>,
      private CallQueue::Task {
 public:
  FileStreamReactor(std::unique_ptr<CallRunner::StreamCall> call,
                    CallQueue& queue, grpc::CallbackServerContext* context,
                    const std::string& span_name, StreamStarter<Request> start,
                    std::chrono::nanoseconds timeout)
      : call_(std::move(call)),
        queue_(queue),
        context_(context),
        span_name_(span_name),
        start_(std::move(start)) {
    std::unique_lock lock(mu_);
    if (!call_->admission().ok()) {
      SettleLocked(call_->admission(), Output::kDrop);
    } else {
      timer_running_ = true;
      timer_.Set(std::chrono::system_clock::now() + timeout,
                 [this](bool fired) { OnTimer(fired); });
    }
    Drive(std::move(lock));
  }

 private:
  struct Step {
    enum class Kind { kHeader, kData, kEnd } kind;
    Request message;
  };
  // What a step gave: messages to send, and the call's outcome once known.
  struct Produced {
    std::vector<Response> messages;
    std::optional<grpc::Status> outcome;
  };
  enum class Output { kSend, kDrop };

  static constexpr size_t kMaxWaitingResponses = 4;

  void OnReadDone(bool ok) override {
    std::unique_lock lock(mu_);
    reading_ = false;
    call_->events().Received(ok);
    if (outcome_) {
      // The call is ending.
    } else if (!ok) {
      // A cancelled call's read fails too: OnCancel ends it.
      if (!context_->IsCancelled()) {
        if (header_received_) {
          input_ended_ = true;
          steps_.push_back({Step::Kind::kEnd, {}});
        } else {
          SettleLocked(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                                    "receiving header: EOF"),
                       Output::kSend);
        }
      }
    } else if (!header_received_) {
      header_received_ = true;
      if (incoming_.has_header()) {
        steps_.push_back({Step::Kind::kHeader, std::move(incoming_)});
      } else {
        SettleLocked(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                                  "first message must be header"),
                     Output::kSend);
      }
    } else if (incoming_.has_footer()) {
      input_ended_ = true;
      steps_.push_back({Step::Kind::kEnd, std::move(incoming_)});
    } else {
      // A message without data (a second header) adds no bytes.
      steps_.push_back({Step::Kind::kData, std::move(incoming_)});
    }
    incoming_.Clear();
    const bool schedule = !scheduled_ && !outcome_ && !steps_.empty();
    // scheduled_ keeps the reactor alive through a Finish in Drive.
    scheduled_ = scheduled_ || schedule;
    Drive(std::move(lock));
    if (schedule) queue_.RunOrResume(this);
  }

  void OnWriteDone(bool ok) override {
    std::unique_lock lock(mu_);
    writing_ = false;
    call_->events().Sent(ok);
    outgoing_.pop_front();
    if (!ok) {
      SettleLocked(
          grpc::Status(grpc::StatusCode::CANCELLED, "context canceled"),
          Output::kDrop);
    }
    Drive(std::move(lock));
  }

  void OnCancel() override {
    std::unique_lock lock(mu_);
    SettleLocked(grpc::Status(grpc::StatusCode::CANCELLED, "context canceled"),
                 Output::kDrop);
    Drive(std::move(lock));
  }

  void OnTimer(bool fired) {
    std::unique_lock lock(mu_);
    timer_running_ = false;
    if (done_) return DeleteIfUnused(std::move(lock));
    if (fired && !finished_) {
      SettleLocked(
          grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "stream timeout"),
          Output::kDrop);
      // A send or receive still waiting on the client ends now.
      cancel_call_ = true;
    }
    Drive(std::move(lock));
  }

  void OnDone() override {
    std::unique_lock lock(mu_);
    done_ = true;
    if (scheduled_ && queue_.Withdraw(this)) scheduled_ = false;
    DeleteIfUnused(std::move(lock));
  }

  // On a worker: one step, then the next one queues behind other calls.
  void Run() override {
    std::unique_lock lock(mu_);
    if (!outcome_ && !steps_.empty()) {
      Step step = std::move(steps_.front());
      steps_.pop_front();
      lock.unlock();
      Produced produced = Process(step);
      lock.lock();
      // A call settled meanwhile (cancelled, timed out) keeps its outcome
      // and sends nothing more.
      if (!outcome_) {
        for (Response& m : produced.messages) outgoing_.push_back(std::move(m));
        if (produced.outcome) {
          SettleLocked(std::move(*produced.outcome), Output::kSend);
        }
      }
    }
    // scheduled_ keeps the reactor alive through a Finish in Drive.
    Drive(std::move(lock));
    lock = std::unique_lock(mu_);
    if (!outcome_ && !steps_.empty()) {
      queue_.Resume(this);
      return;
    }
    scheduled_ = false;
    DeleteIfUnused(std::move(lock));
  }
  // Resumed steps have no deadline of their own.
  void Expire() override {}

  // --- the steps, on a worker; only one runs at a time ---

  Produced Process(Step& step) {
    Produced produced;
    MessagePacker<Response> packer(piece_, partial_, produced.messages);
    switch (step.kind) {
      case Step::Kind::kHeader:
        Begin(step.message, produced);
        break;
      case Step::Kind::kData: {
        const std::string& data = step.message.data();
        Result<size_t> taken = operation_->Write(
            {reinterpret_cast<const uint8_t*>(data.data()), data.size()},
            packer);
        if (!taken) {
          packer.Flush();
          produced.outcome = OperationFailed(taken.error());
        } else if (*taken < data.size()) {
          End(step.message, /*refused=*/true, packer, produced);
        }
        break;
      }
      case Step::Kind::kEnd:
        End(step.message, /*refused=*/false, packer, produced);
        break;
    }
    return produced;
  }

  void Begin(const Request& header, Produced& produced) {
    std::expected<StartedStream, grpc::Status> started = [&] {
      observability::spans::ScopedSpan span =
          observability::spans::StartNamed(call_->context(), span_name_);
      return start_(header, span.context());
    }();
    if (!started) {
      produced.outcome = std::move(started.error());
      return;
    }
    operation_ = std::move(started->operation);
    key_id_ = std::move(started->key_id);
    ok_trailers_ = std::move(started->ok_trailers);
    piece_ = started->chunk_size == 0 ? crypto::kDefaultChunkSize
                                      : started->chunk_size;
    Response message;
    message.mutable_header()->set_total_size(started->total_size);
    message.mutable_header()->set_chunk_size(piece_);
    produced.messages.push_back(std::move(message));
  }

  // The end of the request's data (`last` is its footer, if any).
  void End(const Request& last, bool refused, MessagePacker<Response>& packer,
           Produced& produced) {
    Result<std::string> fingerprint = operation_->Close(packer);
    packer.Flush();
    if (!fingerprint) {
      produced.outcome = OperationFailed(fingerprint.error());
      return;
    }
    if (refused) {
      produced.outcome =
          grpc::Status(grpc::StatusCode::INTERNAL,
                       "writing to pipe: io: read/write on closed pipe");
      return;
    }
    Response message;
    auto* footer = message.mutable_footer();
    if constexpr (requires { footer->set_fingerprint(""); }) {
      std::string hash;
      if (last.has_footer()) hash = last.footer().plaintext_hash();
      footer->set_hash_verified(verifyHash(hash, *fingerprint));
      footer->set_fingerprint(std::move(*fingerprint));
      footer->set_encryption_key_id(key_id_);
    }
    produced.messages.push_back(std::move(message));
    produced.outcome = grpc::Status::OK;
  }

  static grpc::Status OperationFailed(const Error& failure) {
    return grpc::Status(grpc::StatusCode::INTERNAL,
                        "reading result: " + failure.message());
  }

  // --- the call's state, under mu_ ---

  // Settles the call's outcome (the first one stands) and stops its input;
  // with kDrop, responses not yet on their way are dropped.
  void SettleLocked(grpc::Status status, Output output) {
    if (!outcome_) outcome_ = std::move(status);
    input_ended_ = true;
    steps_.clear();
    if (output == Output::kDrop) {
      outgoing_.erase(outgoing_.begin() + (writing_ ? 1 : 0), outgoing_.end());
    }
  }

  // Starts on the call what its state calls for: the next read, the next
  // write, its cancellation, and its Finish once its outcome is settled,
  // nothing is being written and no other thread is starting anything.
  // gRPC may run a reaction inline from any of these, and reactions take
  // mu_: they are started with mu_ released. Takes the lock and releases
  // it; once it has finished the call, the reactor may be gone unless the
  // caller's own flag (scheduled_, timer_running_) holds it.
  void Drive(std::unique_lock<std::mutex> lock) {
    for (;;) {
      const bool read = !reading_ && !input_ended_ && !outcome_ &&
                        steps_.empty() &&
                        outgoing_.size() < kMaxWaitingResponses;
      const bool write = !writing_ && !finished_ && !outgoing_.empty();
      const bool cancel = std::exchange(cancel_call_, false);
      const bool finish = outcome_ && !finished_ && !write && !writing_ &&
                          outgoing_.empty() && starting_ == 0;
      if (!read && !write && !cancel && !finish) return;
      reading_ = reading_ || read;
      writing_ = writing_ || write;
      const Response* next = write ? &outgoing_.front() : nullptr;
      if (finish) {
        finished_ = true;
        if (outcome_->ok()) {
          context_->AddTrailingMetadata("x-status", "ok");
          for (const auto& [key, value] : ok_trailers_) {
            context_->AddTrailingMetadata(key, value);
          }
        }
        call_->End(*outcome_);
        const bool stop_timer = timer_running_;
        const grpc::Status status = *outcome_;
        lock.unlock();
        if (cancel) context_->TryCancel();
        if (stop_timer) timer_.Cancel();
        this->Finish(status);
        return;
      }
      ++starting_;
      lock.unlock();
      if (cancel) context_->TryCancel();
      if (read) this->StartRead(&incoming_);
      if (next != nullptr) this->StartWrite(next);
      lock.lock();
      --starting_;
    }
  }

  void DeleteIfUnused(std::unique_lock<std::mutex> lock) {
    if (!done_ || scheduled_ || timer_running_) return;
    lock.unlock();
    delete this;
  }

  const std::unique_ptr<CallRunner::StreamCall> call_;
  CallQueue& queue_;
  grpc::CallbackServerContext* const context_;
  const std::string& span_name_;
  const StreamStarter<Request> start_;
  grpc::Alarm timer_;

  std::mutex mu_;
  Request incoming_;               // the read in progress fills it
  std::deque<Step> steps_;         // received, waiting for a worker
  std::deque<Response> outgoing_;  // the front one is being written
  std::optional<grpc::Status> outcome_;
  bool reading_ = false;
  bool writing_ = false;
  bool header_received_ = false;
  bool input_ended_ = false;
  bool scheduled_ = false;  // on the queue or running on a worker
  bool finished_ = false;
  bool done_ = false;
  bool timer_running_ = false;
  bool cancel_call_ = false;  // the timer asks for the call's cancellation
  int starting_ = 0;          // threads starting a read or a write

  // Touched by the running step only.
  std::unique_ptr<service::FileStreamOperation> operation_;
  std::string key_id_;
  std::vector<std::pair<std::string, std::string>> ok_trailers_;
  uint32_t piece_ = crypto::kDefaultChunkSize;
  Response partial_;  // data not yet a full message
};

// Serves one file stream of the method whose messages are Request and
// Response, started by `start` from its header.
template <typename Request, typename Response>
grpc::ServerBidiReactor<Request, Response>* ServeFileStream(
    const CallRunner& calls, CallQueue& queue,
    grpc::CallbackServerContext* context, StreamStarter<Request> start,
    std::chrono::nanoseconds timeout = kFileStreamTimeout) {
  const std::string& method = ContractMethodName<Request, Response>();
  static const std::string span_name = "cryptoengine::rpc::Server::" + method;
  return new FileStreamReactor<Request, Response>(
      calls.StartStream(*context, method), queue, context, span_name,
      std::move(start), timeout);
}

}  // namespace cryptoengine::rpc

#endif  // CRYPTO_ENGINE_RPC_FILE_STREAM_H_
