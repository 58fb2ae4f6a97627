// A byte source that stops once its call is over.
//
// Before every Read it looks, without waiting, whether the call's context is
// done (deadline passed or call cancelled); if so the Read fails with the
// context's error ("context canceled", "context deadline exceeded") and the
// wrapped source is not touched. Otherwise the Read goes to the wrapped
// source. A Read already waiting in the wrapped source is not interrupted.
#ifndef CRYPTO_ENGINE_COMMON_CONTEXT_READER_H_
#define CRYPTO_ENGINE_COMMON_CONTEXT_READER_H_

#include <span>

#include "common/byte_stream.h"
#include "common/call_context.h"
#include "common/error.h"

namespace cryptoengine {

class ContextReader final : public ByteSource {
 public:
  // Keeps a copy of `ctx`; `source` must outlive the reader.
  ContextReader(const CallContext& ctx, ByteSource& source)
      : ctx_(ctx), source_(source) {}

  Result<size_t> Read(std::span<uint8_t> out) override;

 private:
  const CallContext ctx_;
  ByteSource& source_;
};

}  // namespace cryptoengine

#endif  // CRYPTO_ENGINE_COMMON_CONTEXT_READER_H_
