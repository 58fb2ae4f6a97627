#include "observability/spans.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <utility>

namespace cryptoengine::observability::spans {
namespace {

// Set and cleared by TracerPublication; read by every span start without a
// lock.
std::atomic<Tracer*> published_tracer{nullptr};

// QualifiedName of a caller's signature, remembered per thread by the
// signature's address (a compiler's signatures are static texts), so that
// the spans of a busy handler do not parse its signature every time.
std::string_view CallerName(const char* signature) {
  struct Entry {
    const char* signature = nullptr;
    std::string_view name;
  };
  thread_local std::array<Entry, 16> recent;
  Entry& entry =
      recent[(reinterpret_cast<uintptr_t>(signature) >> 4) % recent.size()];
  if (entry.signature != signature) {
    entry = {signature, QualifiedName(signature)};
  }
  return entry.name;
}

}  // namespace

TracerPublication::TracerPublication(Tracer& tracer) : tracer_(&tracer) {
  published_tracer.store(tracer_, std::memory_order_release);
}

TracerPublication::~TracerPublication() {
  Tracer* mine = tracer_;
  published_tracer.compare_exchange_strong(mine, nullptr,
                                           std::memory_order_acq_rel);
}

void ScopedSpan::End() {
  if (tracer_ != nullptr) {
    std::exchange(tracer_, nullptr)->EndSpan(std::exchange(span_, nullptr));
  }
}

ScopedSpan StartNamed(const CallContext& ctx, std::string_view name,
                      std::vector<Attribute> attributes) {
  ScopedSpan scoped(ctx);
  Tracer* tracer = published_tracer.load(std::memory_order_acquire);
  if (tracer == nullptr) return scoped;
  SpanContext context;
  scoped.span_ =
      tracer->StartSpan(name, ctx.span(), std::move(attributes), context);
  scoped.tracer_ = tracer;
  scoped.derived_ = ctx.WithSpan(std::move(context));
  return scoped;
}

ScopedSpan Start(const CallContext& ctx, std::vector<Attribute> attributes,
                 std::source_location caller) {
  if (published_tracer.load(std::memory_order_acquire) == nullptr) {
    return StartNamed(ctx, {}, {});
  }
  return StartNamed(ctx, CallerName(caller.function_name()),
                    std::move(attributes));
}

std::string_view QualifiedName(std::string_view signature) {
  // "R ns::T::F(args) [with ...]": the name ends at the parameter list's '('
  // and starts after the last space outside template brackets before it.
  size_t end = signature.find('(');
  if (end == std::string_view::npos) end = signature.size();
  int depth = 0;
  size_t begin = 0;
  for (size_t i = end; i-- > 0;) {
    const char c = signature[i];
    if (c == '>') ++depth;
    if (c == '<') --depth;
    if (c == ' ' && depth == 0) {
      begin = i + 1;
      break;
    }
  }
  std::string_view name = signature.substr(begin, end - begin);
  if (name.empty()) return "unknown";
  return name;
}

}  // namespace cryptoengine::observability::spans
