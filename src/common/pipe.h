// A synchronous in-memory pipe: carries bytes from a writing thread to a
// reading thread with no buffer of its own.
//
// A Write returns only once readers have taken all its bytes, possibly over
// several Reads; a Read returns bytes of the current write, at most as many
// as its buffer holds, and waits while there is none. The writer ends the
// stream with Close (end of data) or CloseWithError; only the first close
// counts. Readers get every byte of the writes that returned before the
// close, then the end or that error, for good; a write still in progress
// when its writer closes fails, and its untaken bytes are not delivered.
// Closing the read side fails pending and later writes, and later reads,
// with "io: read/write on closed pipe"; writes after the write side closed
// fail with the same text. An empty write delivers nothing.
//
// A reader may instead drain the pipe into a sink (WriteTo): each write
// then goes to the sink on the writer's own thread, with no hand-over to the
// reader, and returns once the sink has taken it; a failing sink fails that
// write and closes the read side. Likewise a writer may feed the pipe from
// a source (ReadFrom): each Read is then served by the source on the
// reader's own thread.
//
// Destroying an end closes it: the reader as by Close, an unclosed writer
// with the error "io: write side destroyed", so a reader never mistakes an
// abandoned stream for a complete one. The ends share the pipe's state and
// may be destroyed in any order, on any thread. All operations are safe to
// call concurrently; concurrent writes are taken one whole write at a time.
#ifndef CRYPTO_ENGINE_COMMON_PIPE_H_
#define CRYPTO_ENGINE_COMMON_PIPE_H_

#include <memory>
#include <span>

#include "common/byte_stream.h"
#include "common/error.h"

namespace cryptoengine {

struct Pipe;
struct PipeState;

class PipeReader final : public ReadCloser {
 public:
  ~PipeReader() override;
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;

  Result<size_t> Read(std::span<uint8_t> out) override;
  // Returns at the close of either side or at the sink's first failure
  // (that failure), once no write is still inside the sink. A write already
  // waiting goes to the sink first, on this thread. REQUIRES: no other
  // Read or WriteTo on this pipe meanwhile, and no ReadFrom.
  Status WriteTo(ByteSink& sink) override;
  void Close() override;

 private:
  friend Pipe NewPipe();
  explicit PipeReader(std::shared_ptr<PipeState> state);

  std::shared_ptr<PipeState> state_;
};

class PipeWriter final : public ByteSink {
 public:
  ~PipeWriter() override;
  PipeWriter(const PipeWriter&) = delete;
  PipeWriter& operator=(const PipeWriter&) = delete;

  Status Write(std::span<const uint8_t> data) override;
  // Serves Reads from `source`, on the readers' threads, in place of
  // writes: what the source gives goes to the reader as it is, and when the
  // source ends or fails the pipe is closed with the end of data or that
  // error, and this returns OK. Fails with "io: read/write on closed pipe"
  // when either side is closed first; the source is then read no more. It
  // returns once no Read is still inside the source.
  Status ReadFrom(ByteSource& source);
  // Ends the stream: readers get the end of data after the bytes written.
  void Close();
  // Ends the stream: readers get `error` after the bytes written.
  void CloseWithError(Error error);

 private:
  friend Pipe NewPipe();
  explicit PipeWriter(std::shared_ptr<PipeState> state);

  std::shared_ptr<PipeState> state_;
};

struct Pipe {
  std::unique_ptr<PipeReader> reader;
  std::unique_ptr<PipeWriter> writer;
};

// A new pipe, both ends open.
Pipe NewPipe();

}  // namespace cryptoengine

#endif  // CRYPTO_ENGINE_COMMON_PIPE_H_
