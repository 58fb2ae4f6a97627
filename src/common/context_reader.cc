/*
 * Asks the context before each Read and hands its error on unchanged.
 */
#include "common/context_reader.h"

namespace cryptoengine {

Result<size_t> ContextReader::Read(std::span<uint8_t> out) {
  if (auto done = ctx_.Err(); !done) return Fail(done.error());
  return source_.Read(out);
}

}  // namespace cryptoengine
