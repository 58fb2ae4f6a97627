// W3C Trace Context: the "traceparent" and "tracestate" headers that carry a
// trace from one process to the next. No baggage.
//
//   traceparent: 00-<32 hex trace ID>-<16 hex span ID>-<2 hex flags>
//
// Reading is forgiving in one way only: anything malformed is ignored, never
// an error. A bad traceparent gives no parent; a bad tracestate is dropped
// while the traceparent is kept.
#ifndef CRYPTO_ENGINE_OBSERVABILITY_TRACE_CONTEXT_H_
#define CRYPTO_ENGINE_OBSERVABILITY_TRACE_CONTEXT_H_

#include <optional>
#include <string>
#include <string_view>

#include "common/call_context.h"

namespace cryptoengine::observability {

inline constexpr char kTraceparentHeader[] = "traceparent";
inline constexpr char kTracestateHeader[] = "tracestate";

// The remote parent described by the two header values, or nothing when
// `traceparent` is malformed, has an all-zero ID, or uses version ff.
// Versions above 00 may carry further fields, which are ignored.
std::optional<SpanContext> ParseTraceContext(std::string_view traceparent,
                                             std::string_view tracestate);

// The traceparent header value for `span` (version 00).
std::string FormatTraceparent(const SpanContext& span);

}  // namespace cryptoengine::observability

#endif  // CRYPTO_ENGINE_OBSERVABILITY_TRACE_CONTEXT_H_
