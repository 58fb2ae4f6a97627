// A ceiling on how many calls of one kind run at once, shared by the calls
// of one server. Entering never waits: past the ceiling it is refused, so a
// refused call holds nothing. An optional `when_empty` runs each time the
// last held place is given back, on the thread that gives it back (for work
// that suits the end of a burst of calls). Thread-safe.
#ifndef CRYPTO_ENGINE_RPC_CONCURRENCY_LIMIT_H_
#define CRYPTO_ENGINE_RPC_CONCURRENCY_LIMIT_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

namespace cryptoengine::rpc {

class ConcurrencyLimit {
 public:
  explicit ConcurrencyLimit(uint32_t max,
                            std::function<void()> when_empty = nullptr)
      : max_(max), when_empty_(std::move(when_empty)) {}
  ConcurrencyLimit(const ConcurrencyLimit&) = delete;
  ConcurrencyLimit& operator=(const ConcurrencyLimit&) = delete;

  // One place, given back when the last owner destroys it.
  class Slot {
   public:
    Slot(Slot&& other) noexcept
        : limit_(std::exchange(other.limit_, nullptr)) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (limit_ != nullptr && limit_->running_.fetch_sub(1) == 1 &&
          limit_->when_empty_) {
        limit_->when_empty_();
      }
    }

   private:
    friend class ConcurrencyLimit;
    explicit Slot(ConcurrencyLimit* limit) : limit_(limit) {}
    ConcurrencyLimit* limit_;
  };

  // A place, or nothing while `max` places are held.
  std::optional<Slot> TryEnter() {
    uint32_t running = running_.load();
    do {
      if (running >= max_) return std::nullopt;
    } while (!running_.compare_exchange_weak(running, running + 1));
    return Slot(this);
  }

  uint32_t max() const { return max_; }

 private:
  const uint32_t max_;
  const std::function<void()> when_empty_;
  std::atomic<uint32_t> running_{0};
};

}  // namespace cryptoengine::rpc

#endif  // CRYPTO_ENGINE_RPC_CONCURRENCY_LIMIT_H_
