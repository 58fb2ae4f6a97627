// Building blocks of the file stream pipelines: tasks on threads of their
// own, the read side that owns them, and the final encryption step that
// refuses a plaintext of another size than announced.
#ifndef CRYPTO_ENGINE_SERVICE_FILE_PIPELINE_H_
#define CRYPTO_ENGINE_SERVICE_FILE_PIPELINE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "common/byte_stream.h"
#include "common/error.h"
#include "common/pipe.h"
#include "crypto/scrambler.h"

namespace cryptoengine::service {

// Runs `task` on a new thread. Fails with "starting task: <cause>" when the
// system has no thread to give; `task` is then destroyed unrun.
template <typename Task>
Result<std::thread> StartTask(Task&& task) {
  try {
    return std::thread(std::forward<Task>(task));
  } catch (const std::system_error& e) {
    return Fail(std::string("starting task: ") + e.what());
  }
}

// The read side of a pipeline's output pipe, owning the pipeline's first
// task. Destroying it closes the pipe (the task's writes then fail) and
// joins the task.
class PipelineOutput final : public ReadCloser {
 public:
  PipelineOutput(std::unique_ptr<PipeReader> reader, std::thread task)
      : reader_(std::move(reader)), task_(std::move(task)) {}
  ~PipelineOutput() override;
  PipelineOutput(const PipelineOutput&) = delete;
  PipelineOutput& operator=(const PipelineOutput&) = delete;

  Result<size_t> Read(std::span<uint8_t> out) override {
    return reader_->Read(out);
  }
  Status WriteTo(ByteSink& sink) override { return reader_->WriteTo(sink); }
  void Close() override { reader_->Close(); }

 private:
  std::unique_ptr<PipeReader> reader_;
  std::thread task_;
};

// EncryptStreamWithChunkSize of `scrambler`, then, when `total_size` is 0
// or more, a check that `source` held exactly `total_size` bytes: fewer or
// more fail with ErrSizeMismatch ("actual size does not match total_size:
// expected <total>, got <actual>" or "got at least <n>"), so a stream whose
// header lies about its size is never reported complete. Once the last
// chunk is sealed and written, this waits for the end of `source`. A
// negative `total_size` announces no size: the stream, with that value in
// its header, holds everything `source` gives.
Result<crypto::StreamResult> EncryptExactly(const crypto::Scrambler& scrambler,
                                            ByteSource& source, ByteSink& sink,
                                            int64_t total_size,
                                            int64_t chunk_size);

}  // namespace cryptoengine::service

#endif  // CRYPTO_ENGINE_SERVICE_FILE_PIPELINE_H_
