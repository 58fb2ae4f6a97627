// The workers that run unary calls and the one queue that feeds them.
//
// - At most `workers` calls run at once. A fixed set of worker threads
//   takes waiting calls in arrival order and runs each to its end; nothing
//   else runs on them. RunOrSubmit runs a call on its caller's thread
//   instead when one of those places is free, nothing waits and fewer than
//   max_inline calls run that way: a lightly loaded server is spared the
//   hand-over to a worker and back. While the queue is
//   congested (its oldest call has waited more than congestion_delay), the
//   newest call goes first: under sustained overload the calls that run are
//   those with their whole time ahead of them, and the oldest end at their
//   deadlines without running, where arrival order would start every call
//   too late to finish.
// - The queue is bounded by the number of waiting calls and by their request
//   bytes. Submit refuses a call that would pass either bound, so a refused
//   call holds nothing; a call that finds nothing waiting is always taken,
//   whatever its size.
// - A waiting call whose deadline passes is taken out and expired on the
//   queue's timer thread; Withdraw takes a waiting call out for its owner
//   (its caller went away). Either way it never runs.
// - A call already running may queue its next step with Resume, outside the
//   bounds: a file stream queues each message it receives that way.
// - Destruction lets the workers run every call still waiting, then stops
//   them.
// Thread-safe.
#ifndef CRYPTO_ENGINE_RPC_CALL_QUEUE_H_
#define CRYPTO_ENGINE_RPC_CALL_QUEUE_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "common/error.h"

namespace cryptoengine::rpc {

class CallQueue {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    uint32_t workers = 1;
    // Calls that RunOrSubmit may run on their callers' threads at once.
    uint32_t max_inline = 0;
    uint32_t max_calls = 1;
    int64_t max_bytes = 1;
    Clock::duration congestion_delay = std::chrono::milliseconds(100);
  };

  // A call in the queue. Exactly one of Run (on a worker) and Expire (on the
  // timer thread, once its deadline has passed while it waited) is called
  // for a submitted task, unless Withdraw took it out first. The queue never
  // touches a task after calling either.
  class Task {
   public:
    virtual void Run() = 0;
    virtual void Expire() = 0;

   protected:
    ~Task() = default;

   private:
    friend class CallQueue;
    // Guarded by the queue's lock.
    bool waiting_ = false;
    Clock::time_point queued_at_;
    int64_t bytes_ = 0;
    std::list<Task*>::iterator in_order_;
    std::multimap<Clock::time_point, Task*>::iterator in_deadlines_;
    bool has_deadline_ = false;
  };

  // Starts the workers and the timer thread. REQUIRES: every limit >= 1.
  explicit CallQueue(Limits limits);
  ~CallQueue();
  CallQueue(const CallQueue&) = delete;
  CallQueue& operator=(const CallQueue&) = delete;

  // Queues `task`, which holds `bytes` of request, to run by `deadline`
  // (time_point::max(): none). Fails, leaving `task` untouched, with "call
  // queue is full (limit <n> calls)" or "call queue is full (limit <n>
  // bytes)".
  Status Submit(Task* task, int64_t bytes, Clock::time_point deadline);

  // As Submit, but when fewer than `workers` tasks run, fewer than
  // `max_inline` of them on their callers' threads, and nothing waits, runs
  // `task` at once on the calling thread before returning OK.
  Status RunOrSubmit(Task* task, int64_t bytes, Clock::time_point deadline);

  // Queues the next step of a call already admitted (a stream's next
  // message): never refused, never expired.
  void Resume(Task* task);

  // As Resume, but runs `task` at once on the calling thread when
  // RunOrSubmit would.
  void RunOrResume(Task* task);

  // Takes `task` out if it is still waiting: true then, and it will be
  // neither run nor expired. False once it has been handed to Run or
  // Expire.
  bool Withdraw(Task* task);

  const Limits& limits() const { return limits_; }

 private:
  // Queues `task` and releases `lock` (on mu_).
  void Enqueue(std::unique_lock<std::mutex> lock, Task* task, int64_t bytes,
               Clock::time_point deadline);
  // Fails when `task` would pass a bound. REQUIRES: mu_ held.
  Status CheckBounds(int64_t bytes) const;
  // Whether a task may start now. REQUIRES: mu_ held.
  bool PlaceFree() const { return running_ < limits_.workers; }
  // Runs `task` on the calling thread if RunOrSubmit may, and then releases
  // `lock`; false, with `lock` still held, if it may not.
  bool RanInline(std::unique_lock<std::mutex>& lock, Task* task);
  // Runs `task` in a place taken for it, releasing `lock` meanwhile.
  void RunInPlace(std::unique_lock<std::mutex>& lock, Task* task);
  void Work();
  void ExpireLate();
  // REQUIRES: mu_ held and task->waiting_.
  void TakeOut(Task* task);

  const Limits limits_;
  std::mutex mu_;
  std::condition_variable work_ready_;      // a task waits, or stopping
  std::condition_variable earliest_moved_;  // a new earliest deadline
  std::list<Task*> order_;                  // guarded by mu_
  std::multimap<Clock::time_point, Task*> deadlines_;  // guarded by mu_
  int64_t waiting_bytes_ = 0;                          // guarded by mu_
  uint32_t running_ = 0;         // guarded by mu_; inline ones included
  uint32_t running_inline_ = 0;  // guarded by mu_
  bool stopping_ = false;        // guarded by mu_
  std::vector<std::thread> workers_;
  std::thread timer_;
};

// The CPUs this process may run on (its affinity mask), at least 1.
uint32_t UsableCpus();

}  // namespace cryptoengine::rpc

#endif  // CRYPTO_ENGINE_RPC_CALL_QUEUE_H_
