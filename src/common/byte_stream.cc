/*
 * Implements the in-memory stream ends and a helper that gathers short reads into a full buffer.
 */
#include "common/byte_stream.h"

#include <algorithm>
#include <cstring>

namespace cryptoengine {

Result<size_t> ReadFull(ByteSource& source, std::span<uint8_t> out) {
  size_t filled = 0;
  // An empty `out` skips the loop, which keeps Read's rule that its span is never empty.
  while (filled < out.size()) {
    auto n = source.Read(out.subspan(filled));
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    // Without this check a misbehaving source would push `filled` past the buffer's end.
    if (*n > out.size() - filled) {
      return Fail("byte source returned more bytes than asked for");
    }
    filled += *n;
  }
  return filled;
}

Result<size_t> MemorySource::Read(std::span<uint8_t> out) {
  const size_t n = std::min({out.size(), data_.size(), max_piece_});
  if (n > 0) std::memcpy(out.data(), data_.data(), n);
  data_.remove_prefix(n);
  return n;
}

Status StringSink::Write(std::span<const uint8_t> data) {
  data_.append(reinterpret_cast<const char*>(data.data()), data.size());
  return {};
}

}  // namespace cryptoengine
