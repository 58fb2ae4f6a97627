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
    return s.read_closed || s.write_closed || !s.pending.empty();
  });
  if (s.read_closed) return Fail(kClosedPipe);
  // Once the writer has closed, bytes of a write it left unfinished are not
  // delivered: that write fails, and readers get the close.
  if (s.write_closed) {
    if (s.write_error) return Fail(*s.write_error);
    return 0;
  }
  const size_t n = std::min(out.size(), s.pending.size());
  std::memcpy(out.data(), s.pending.data(), n);
  s.pending = s.pending.subspan(n);
  if (s.pending.empty()) s.writable.notify_all();
  return n;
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
  s.pending = data;
  s.readable.notify_all();
  s.writable.wait(lock, [&] { return closed() || s.pending.empty(); });
  const bool taken = s.pending.empty();
  s.pending = {};
  s.writing = false;
  s.writable.notify_all();  // the next queued write may start
  if (!taken) return Fail(kClosedPipe);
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
