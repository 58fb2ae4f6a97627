#include "common/pipe.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

namespace cryptoengine {
namespace {

constexpr char kClosedPipe[] = "io: read/write on closed pipe";
constexpr char kWriterDestroyed[] = "io: write side destroyed";

}  // namespace

struct PipeState {
  std::mutex mu;
  // Signalled when bytes arrive for readers or the write side closes.
  std::condition_variable readable;
  // Signalled when a write's bytes are all taken, a write finished, or a
  // side closed.
  std::condition_variable writable;

  bool writing = false;              // a Write is in progress
  std::span<const uint8_t> pending;  // its bytes not yet taken
  // While a reader drains the pipe: its sink, whether a thread is inside
  // the sink's Write (the sink and the bytes must outlive that), and the
  // sink's first failure.
  ByteSink* drain = nullptr;
  bool in_sink = false;
  std::optional<Error> sink_error;
  // While a writer feeds the pipe: its source, and whether a reader is
  // inside the source's Read.
  ByteSource* feed = nullptr;
  bool in_source = false;
  bool read_closed = false;
  bool write_closed = false;
  std::optional<Error> write_error;  // unset: the writer ended with end of data

  void CloseWrite(std::optional<Error> error) {
    std::lock_guard lock(mu);
    if (write_closed) return;
    write_closed = true;
    write_error = std::move(error);
    readable.notify_all();
    writable.notify_all();
  }
};

PipeReader::PipeReader(std::shared_ptr<PipeState> state)
    : state_(std::move(state)) {}

PipeReader::~PipeReader() { Close(); }

Result<size_t> PipeReader::Read(std::span<uint8_t> out) {
  PipeState& s = *state_;
  std::unique_lock lock(s.mu);
  s.readable.wait(lock, [&] {
    return s.read_closed || s.write_closed || !s.pending.empty() ||
           (s.feed != nullptr && !s.in_source);
  });
  if (s.read_closed) return Fail(kClosedPipe);
  // Once the writer has closed, bytes of a write it left unfinished are not
  // delivered: that write fails, and readers get the close.
  if (s.write_closed) {
    if (s.write_error) return Fail(*s.write_error);
    return 0;
  }
  if (ByteSource* source = s.feed) {
    s.in_source = true;
    lock.unlock();
    Result<size_t> n = source->Read(out);
    lock.lock();
    s.in_source = false;
    if ((!n || *n == 0) && !s.write_closed) {
      s.feed = nullptr;
      s.write_closed = true;
      if (!n) s.write_error = n.error();
    }
    // Others wait only for a close, or for this Read to leave the source.
    if (s.read_closed || s.write_closed) {
      s.readable.notify_all();
      s.writable.notify_all();
    } else {
      s.readable.notify_one();
    }
    return n;
  }
  const size_t n = std::min(out.size(), s.pending.size());
  std::memcpy(out.data(), s.pending.data(), n);
  s.pending = s.pending.subspan(n);
  if (s.pending.empty()) s.writable.notify_all();
  return n;
}

Status PipeReader::WriteTo(ByteSink& sink) {
  PipeState& s = *state_;
  std::unique_lock lock(s.mu);
  if (s.read_closed) return Fail(kClosedPipe);
  // The bytes of a write already waiting are delivered from here; its writer
  // waits until they are.
  if (!s.write_closed && !s.pending.empty()) {
    const std::span<const uint8_t> waiting = s.pending;
    s.in_sink = true;
    lock.unlock();
    Status delivered = sink.Write(waiting);
    lock.lock();
    s.in_sink = false;
    s.pending = {};
    s.writable.notify_all();
    if (!delivered) {
      s.read_closed = true;
      s.readable.notify_all();
      return delivered;
    }
  }
  s.drain = &sink;
  s.writable.notify_all();
  s.readable.wait(lock, [&] {
    return (s.read_closed || s.write_closed || s.sink_error) && !s.in_sink;
  });
  s.drain = nullptr;
  if (s.sink_error) return Fail(*s.sink_error);
  if (s.read_closed) return Fail(kClosedPipe);
  if (s.write_error) return Fail(*s.write_error);
  return {};
}

void PipeReader::Close() {
  PipeState& s = *state_;
  std::lock_guard lock(s.mu);
  s.read_closed = true;
  s.readable.notify_all();
  s.writable.notify_all();
}

PipeWriter::PipeWriter(std::shared_ptr<PipeState> state)
    : state_(std::move(state)) {}

PipeWriter::~PipeWriter() { state_->CloseWrite(Error(kWriterDestroyed)); }

Status PipeWriter::Write(std::span<const uint8_t> data) {
  PipeState& s = *state_;
  std::unique_lock lock(s.mu);
  const auto closed = [&] { return s.read_closed || s.write_closed; };
  s.writable.wait(lock, [&] { return closed() || !s.writing; });
  if (closed()) return Fail(kClosedPipe);
  // An empty write has nothing for readers: a Read of 0 bytes means the end.
  if (data.empty()) return {};

  s.writing = true;
  if (ByteSink* sink = s.drain) {
    s.in_sink = true;
    lock.unlock();
    Status delivered = sink->Write(data);
    lock.lock();
    s.in_sink = false;
    s.writing = false;
    if (!delivered) {
      s.sink_error = delivered.error();
      s.read_closed = true;
    }
    // The draining reader waits only for a close; other writers wait for
    // this one to finish.
    if (s.read_closed || s.write_closed) s.readable.notify_all();
    s.writable.notify_all();
    return delivered;
  }
  s.pending = data;
  s.readable.notify_all();
  // A reader delivering these bytes to its sink holds on to them until it
  // is done, even past a close.
  s.writable.wait(
      lock, [&] { return (closed() && !s.in_sink) || s.pending.empty(); });
  const bool taken = s.pending.empty();
  s.pending = {};
  s.writing = false;
  s.writable.notify_all();  // the next queued write may start
  if (!taken) return Fail(kClosedPipe);
  return {};
}

Status PipeWriter::ReadFrom(ByteSource& source) {
  PipeState& s = *state_;
  std::unique_lock lock(s.mu);
  const auto closed = [&] { return s.read_closed || s.write_closed; };
  s.writable.wait(lock, [&] { return closed() || !s.writing; });
  if (closed()) return Fail(kClosedPipe);
  s.writing = true;
  s.feed = &source;
  s.readable.notify_all();
  s.writable.wait(lock, [&] { return closed() && !s.in_source; });
  // The source's own end closed the write side and let go of it.
  const bool source_ended = s.feed == nullptr;
  s.feed = nullptr;
  s.writing = false;
  s.writable.notify_all();
  if (!source_ended) return Fail(kClosedPipe);
  return {};
}

void PipeWriter::Close() { state_->CloseWrite(std::nullopt); }

void PipeWriter::CloseWithError(Error error) {
  state_->CloseWrite(std::move(error));
}

Pipe NewPipe() {
  auto state = std::make_shared<PipeState>();
  return Pipe{std::unique_ptr<PipeReader>(new PipeReader(state)),
              std::unique_ptr<PipeWriter>(new PipeWriter(std::move(state)))};
}

}  // namespace cryptoengine
