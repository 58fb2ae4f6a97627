// The DLP client: delivers inspection requests to the DLP adapter
// (dlp_adapter_service.DlpAdapterService) over a connection pool.
//
// Each inspection is one adapter call on the pool's next connection, under
// a time limit of the request time-out from now that also keeps the
// caller's own deadline and cancellation. Nothing is retried or queued.
// Immutable after New; shared by all calls.
#ifndef CRYPTO_ENGINE_DLP_CLIENT_H_
#define CRYPTO_ENGINE_DLP_CLIENT_H_

#include <chrono>
#include <memory>
#include <string_view>

#include "common/error.h"
#include "grpcclient/conn_pool.h"
#include "dlp/inspection.h"

namespace cryptoengine::dlp {

class Client final : public DLPClient {
 public:
  // `chunk_size_text` is a size in the notation of ParseByteSize. Failures:
  // "parsing chunk size: <cause>", "chunk size value must be positive".
  static Result<std::unique_ptr<Client>> New(
      std::shared_ptr<const grpcclient::ConnPool> pool,
      std::chrono::nanoseconds request_timeout,
      std::string_view chunk_size_text);

  // Sends the text with mode FAST and the message's facts as metadata.
  Status InspectText(
      const CallContext& ctx, std::string_view text,
      const std::optional<InspectMessageInfo>& info) const override;

  // Streams the file info first, then FileData in chunks of the chunk size,
  // the remainder last.
  Status InspectFile(const CallContext& ctx,
                     const InspectFileRequest& request) const override;

 private:
  Client(std::shared_ptr<const grpcclient::ConnPool> pool,
         std::chrono::nanoseconds request_timeout, int64_t chunk_size)
      : pool_(std::move(pool)),
        requestTimeout_(request_timeout),
        chunkSize_(chunk_size) {}

  const std::shared_ptr<const grpcclient::ConnPool> pool_;
  const std::chrono::nanoseconds requestTimeout_;
  const int64_t chunkSize_;
};

}  // namespace cryptoengine::dlp

#endif  // CRYPTO_ENGINE_DLP_CLIENT_H_
