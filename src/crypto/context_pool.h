// A free list of library contexts that are all set up the same way (keyed
// with one key), so that concurrent calls each get a ready context without
// setting it up again.
//
// Thread-safe. Frees every context it holds when destroyed.
#ifndef CRYPTO_ENGINE_CRYPTO_CONTEXT_POOL_H_
#define CRYPTO_ENGINE_CRYPTO_CONTEXT_POOL_H_

#include <mutex>
#include <vector>

namespace cryptoengine::crypto {

template <typename Ctx, void (*Free)(Ctx*)>
class ContextPool {
 public:
  ContextPool() = default;
  ContextPool(const ContextPool&) = delete;
  ContextPool& operator=(const ContextPool&) = delete;
  ~ContextPool() {
    for (Ctx* ctx : free_) Free(ctx);
  }

  // A context handed back earlier, or nullptr when none is free.
  Ctx* Take() {
    std::lock_guard<std::mutex> lock(mu_);
    if (free_.empty()) return nullptr;
    Ctx* ctx = free_.back();
    free_.pop_back();
    return ctx;
  }

  // Keeps `ctx` for a later Take. REQUIRES: set up like the others.
  void Give(Ctx* ctx) {
    std::lock_guard<std::mutex> lock(mu_);
    free_.push_back(ctx);
  }

 private:
  std::mutex mu_;
  std::vector<Ctx*> free_;
};

}  // namespace cryptoengine::crypto

#endif  // CRYPTO_ENGINE_CRYPTO_CONTEXT_POOL_H_
