/*
 * Draws random IDs of both sizes through one template and repeats the draw on an all-zero result,
 * which W3C Trace Context treats as invalid.
 */
#include "observability/trace_ids.h"

#include <algorithm>

#include "common/random_bytes.h"

namespace cryptoengine::observability {
namespace {

template <size_t N>
std::array<uint8_t, N> NewID() {
  std::array<uint8_t, N> id;
  do {
    TakeRandomBytes(id.data(), N);
  } while (std::all_of(id.begin(), id.end(), [](uint8_t b) { return b == 0; }));
  return id;
}

}  // namespace

std::array<uint8_t, 16> NewTraceID() { return NewID<16>(); }
std::array<uint8_t, 8> NewSpanID() { return NewID<8>(); }

}  // namespace cryptoengine::observability
