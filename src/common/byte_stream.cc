#include "common/byte_stream.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace cryptoengine {

Status ByteSource::WriteTo(ByteSink& sink) {
  constexpr size_t kBufferSize = 64 * 1024;
  auto buffer = std::make_unique_for_overwrite<uint8_t[]>(kBufferSize);
  for (;;) {
    Result<size_t> n = Read(std::span(buffer.get(), kBufferSize));
    if (!n) return Fail(n.error());
    if (*n == 0) return {};
    if (Status s = sink.Write(std::span(buffer.get(), *n)); !s) return s;
  }
}

Result<size_t> ReadFull(ByteSource& source, std::span<uint8_t> out) {
  size_t filled = 0;
  while (filled < out.size()) {
    auto n = source.Read(out.subspan(filled));
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    if (*n > out.size() - filled) {
      return Fail("byte source returned more bytes than asked for");
    }
    filled += *n;
  }
  return filled;
}

Status ReadExactly(ByteSource& source, std::span<uint8_t> out) {
  auto n = ReadFull(source, out);
  if (!n) return Fail(n.error());
  if (*n == out.size()) return {};
  return Fail(*n == 0 ? "EOF" : "unexpected EOF");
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
