// The span starter: every handler and operation opens its trace span here,
// unconditionally. Until a tracer is published the spans do nothing and the
// caller's context is handed back as it is, so no caller asks whether
// tracing is enabled.
//
//   ScopedSpan span = spans::Start(ctx);      // named after the caller
//   DoWork(span.context());                   // children see the new span
//   // the span ends when `span` goes out of scope (or at span.End())
#ifndef CRYPTO_ENGINE_OBSERVABILITY_SPANS_H_
#define CRYPTO_ENGINE_OBSERVABILITY_SPANS_H_

#include <fmt/format.h>

#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/call_context.h"

namespace cryptoengine::observability::spans {

using AttributeValue =
    std::variant<bool, int64_t, double, std::string, std::vector<bool>,
                 std::vector<int64_t>, std::vector<double>,
                 std::vector<std::string>>;

// A typed span attribute. Integers widen to int64, floats to double, lists
// keep their element type; texts, and anything else with a text form (a fmt
// formatter), become text.
struct Attribute {
  template <typename T>
  Attribute(std::string k, const T& v) : key(std::move(k)), value(ToValue(v)) {}

  std::string key;
  AttributeValue value;

 private:
  template <typename T>
  static AttributeValue ToValue(const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
      return v;
    } else if constexpr (std::is_integral_v<T>) {
      return static_cast<int64_t>(v);
    } else if constexpr (std::is_floating_point_v<T>) {
      return static_cast<double>(v);
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      return std::string(std::string_view(v));
    } else if constexpr (std::is_same_v<T, std::vector<bool>> ||
                         std::is_same_v<T, std::vector<int64_t>> ||
                         std::is_same_v<T, std::vector<double>> ||
                         std::is_same_v<T, std::vector<std::string>>) {
      return v;
    } else {
      return fmt::format("{}", v);
    }
  }
};

// A tracer's record of one started span, opaque to the starter: each tracer
// converts its own record to and from a pointer to it (reinterpret_cast),
// and nothing else defines it.
struct SpanHandle;

// What a tracer offers the span starter. A span lives between one StartSpan
// and one EndSpan; the tracer keeps whatever it records in between, so a
// span costs the starter no allocation of its own.
class Tracer {
 public:
  virtual ~Tracer() = default;
  // Starts a span as a child of `parent` (which may be invalid: a root span)
  // and sets `context` to the new span's. Returns what EndSpan needs to end
  // it, possibly null (a span that records nothing).
  virtual SpanHandle* StartSpan(std::string_view name,
                                const SpanContext& parent,
                                std::vector<Attribute> attributes,
                                SpanContext& context) = 0;
  // Ends the span StartSpan returned `span` for; called once per span.
  virtual void EndSpan(SpanHandle* span) = 0;
};

// While it lives, every span starts through `tracer`; once it goes, spans
// do nothing again. A later publication replaces an earlier one, and
// destroying a publication withdraws only its own tracer.
// REQUIRES: `tracer` outlives the publication, and every span started
// through it ends before the publication goes.
class [[nodiscard]] TracerPublication {
 public:
  explicit TracerPublication(Tracer& tracer);
  TracerPublication(const TracerPublication&) = delete;
  TracerPublication& operator=(const TracerPublication&) = delete;
  ~TracerPublication();

 private:
  Tracer* const tracer_;
};

// The span opened by Start/StartNamed; ends it when destroyed.
class ScopedSpan {
 public:
  ScopedSpan(ScopedSpan&& other) noexcept
      : parent_(other.parent_),
        derived_(std::move(other.derived_)),
        tracer_(std::exchange(other.tracer_, nullptr)),
        span_(std::exchange(other.span_, nullptr)) {}
  ScopedSpan& operator=(ScopedSpan&&) = delete;
  ~ScopedSpan() { End(); }

  // The context to pass down: the caller's own context when no tracer is
  // published, otherwise a copy carrying the new span.
  const CallContext& context() const { return tracer_ ? derived_ : *parent_; }

  // Ends the span; later calls do nothing.
  void End();

 private:
  friend ScopedSpan StartNamed(const CallContext&, std::string_view,
                               std::vector<Attribute>);
  explicit ScopedSpan(const CallContext& parent) : parent_(&parent) {}

  const CallContext* parent_;
  CallContext derived_;
  Tracer* tracer_ = nullptr;     // null: no span, or it has ended
  SpanHandle* span_ = nullptr;  // the tracer's record of the span
};

// A span with the given name. REQUIRES: `ctx` outlives the returned span.
ScopedSpan StartNamed(const CallContext& ctx, std::string_view name,
                      std::vector<Attribute> attributes = {});

// A span named after the calling routine
// ("cryptoengine::rpc::Server::CreateSession").
ScopedSpan Start(const CallContext& ctx, std::vector<Attribute> attributes = {},
                 std::source_location caller = std::source_location::current());

// "ns::Type::Function" from a compiler's function signature, as a part of
// `signature`; "unknown" when no name can be found.
std::string_view QualifiedName(std::string_view signature);

}  // namespace cryptoengine::observability::spans

#endif  // CRYPTO_ENGINE_OBSERVABILITY_SPANS_H_
