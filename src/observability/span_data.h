// A finished, sampled span as it is handed to the export path. Records are
// reused: once exported, a record is cleared (keeping its storage) and handed
// back to the tracer for a later span.
#ifndef CRYPTO_ENGINE_OBSERVABILITY_SPAN_DATA_H_
#define CRYPTO_ENGINE_OBSERVABILITY_SPAN_DATA_H_

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/call_context.h"
#include "observability/spans.h"

namespace cryptoengine::observability {

enum class SpanKind { kInternal, kServer, kClient };

enum class SpanStatus { kUnset, kOk, kError };

struct SpanEvent {
  std::string name;
  int64_t time_unix_nano = 0;
  std::vector<spans::Attribute> attributes;
};

struct SpanData {
  SpanContext context;
  std::array<uint8_t, 8> parent_span_id{};  // all zero for a root span
  std::string name;
  SpanKind kind = SpanKind::kInternal;
  int64_t start_unix_nano = 0;
  int64_t end_unix_nano = 0;
  // Attributes common to many spans, exported ahead of `attributes`.
  std::shared_ptr<const std::vector<spans::Attribute>> shared_attributes;
  std::vector<spans::Attribute> attributes;
  std::vector<SpanEvent> events;
  // Events of earlier spans that this record held, kept for their storage:
  // a later event takes one over instead of allocating its own.
  std::vector<SpanEvent> spare_events;
  uint32_t dropped_events = 0;
  SpanStatus status = SpanStatus::kUnset;
  std::string status_message;  // only with kError

  // Empties every field, keeping the storage of its texts and lists (and of
  // its events).
  void Clear() {
    context.trace_id = {};
    context.span_id = {};
    context.sampled = false;
    context.trace_state.clear();
    parent_span_id = {};
    name.clear();
    kind = SpanKind::kInternal;
    start_unix_nano = end_unix_nano = 0;
    shared_attributes.reset();
    attributes.clear();
    for (SpanEvent& event : events) spare_events.push_back(std::move(event));
    events.clear();
    dropped_events = 0;
    status = SpanStatus::kUnset;
    status_message.clear();
  }
};

}  // namespace cryptoengine::observability

#endif  // CRYPTO_ENGINE_OBSERVABILITY_SPAN_DATA_H_
