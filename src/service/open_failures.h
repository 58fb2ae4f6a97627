// Service::OpenFailures: the values of one call that do not open. It counts
// them (count(), which the call reports to its caller) and warns of them:
// the first kLoggedOpenFailures as they happen and, when the call ends, the
// count of the rest in one line, so one call writes a bounded number of lines
// whatever its payloads hold. A call keeps one OpenFailures for all the
// payloads it walks.
//
// Internal to the service's .cc files.
#ifndef CRYPTO_ENGINE_SERVICE_OPEN_FAILURES_H_
#define CRYPTO_ENGINE_SERVICE_OPEN_FAILURES_H_

#include <cstdint>

#include "service/service.h"

namespace cryptoengine::service {

class Service::OpenFailures {
 public:
  // What becomes of a value that does not open.
  enum class Outcome {
    kStub,  // replaced by the stub text (indexing, re-encryption)
    kKept,  // left as it was (search results)
  };

  OpenFailures(const Service& service, const CallContext& ctx,
               Outcome outcome = Outcome::kStub)
      : service_(service), ctx_(ctx), outcome_(outcome) {}
  ~OpenFailures() {
    if (unlogged_ == 0) return;
    if (outcome_ == Outcome::kKept) {
      service_.logger_.WarnwCtx(
          ctx_,
          "search decrypt failed for more values, keeping original values",
          {{"count", unlogged_}});
      return;
    }
    service_.logger_.WarnwCtx(
        ctx_, "decrypt failed for more values, using stubErrorText",
        {{"stubErrorText", service_.stubErrorText_}, {"count", unlogged_}});
  }
  Outcome outcome() const { return outcome_; }
  // The values reported so far.
  int64_t count() const { return logged_ + unlogged_; }

  OpenFailures(const OpenFailures&) = delete;
  OpenFailures& operator=(const OpenFailures&) = delete;

  void Add(const Error& error) {
    if (logged_ == kLoggedOpenFailures) {
      ++unlogged_;
      return;
    }
    ++logged_;
    if (outcome_ == Outcome::kKept) {
      service_.logger_.WarnwCtx(ctx_,
                                "search decrypt failed, keeping original value",
                                {{"error", error}});
      return;
    }
    service_.logger_.WarnwCtx(
        ctx_, "decrypt failed, using stubErrorText",
        {{"stubErrorText", service_.stubErrorText_}, {"error", error}});
  }

 private:
  // A call logs this many values that do not open one by one.
  static constexpr int kLoggedOpenFailures = 10;

  const Service& service_;
  const CallContext& ctx_;
  const Outcome outcome_;
  int logged_ = 0;
  int64_t unlogged_ = 0;
};

}  // namespace cryptoengine::service

#endif  // CRYPTO_ENGINE_SERVICE_OPEN_FAILURES_H_
