// A queue with one slot that carries at most one value from a producing
// thread to a consuming one: the producer never waits.
//
// The producer Puts the value (or not) and then Closes; the consumer's Get
// waits until the value comes or the queue closes, and gets nothing when
// the queue closed without one. All operations are safe to call
// concurrently.
#ifndef CRYPTO_ENGINE_COMMON_ONE_SHOT_H_
#define CRYPTO_ENGINE_COMMON_ONE_SHOT_H_

#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

namespace cryptoengine {

template <typename T>
class OneShot {
 public:
  // Stores `value` for the consumer, without waiting. Returns false, and
  // drops the value, when the queue is closed or has already had a value.
  bool Put(T value) {
    std::lock_guard lock(mu_);
    if (closed_ || used_) return false;
    used_ = true;
    value_ = std::move(value);
    cv_.notify_all();
    return true;
  }

  // No more values will come; closing again changes nothing.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  // Takes the value, waiting until it comes or the queue closes; nothing
  // when the queue closed without one or the value was already taken.
  std::optional<T> Get() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return used_ || closed_; });
    return Take();
  }

  // Takes the value if it is there, without waiting.
  std::optional<T> TryGet() {
    std::lock_guard lock(mu_);
    return Take();
  }

 private:
  // REQUIRES: mu_ held.
  std::optional<T> Take() { return std::exchange(value_, std::nullopt); }

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
  bool used_ = false;
  bool closed_ = false;
};

}  // namespace cryptoengine

#endif  // CRYPTO_ENGINE_COMMON_ONE_SHOT_H_
