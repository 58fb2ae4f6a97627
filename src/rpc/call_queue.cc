/*
 * Feeds waiting tasks to worker threads, with one mutex guarding the arrival list, the deadline
 * map and the counts. Enqueue enters a task in the list and, if it has a deadline, in the map;
 * TakeOut undoes both. Workers, the timer and Withdraw compete for a waiting task under the lock,
 * and whichever takes it out decides its fate. The lock is released around Run and Expire, so a
 * task may call back into the queue.
 */
#include "rpc/call_queue.h"

#include <fmt/format.h>
#include <pthread.h>
#include <sched.h>

namespace cryptoengine::rpc {

CallQueue::CallQueue(Limits limits) : limits_(limits) {
  workers_.reserve(limits_.workers);
  for (uint32_t i = 0; i < limits_.workers; ++i) {
    workers_.emplace_back([this] { Work(); });
    pthread_setname_np(workers_.back().native_handle(), "call-worker");
  }
  timer_ = std::thread([this] { ExpireLate(); });
  pthread_setname_np(timer_.native_handle(), "call-timer");
}

CallQueue::~CallQueue() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  earliest_moved_.notify_all();
  for (std::thread& worker : workers_) worker.join();
  timer_.join();
}

Status CallQueue::CheckBounds(int64_t bytes) const {
  if (order_.empty()) return {};
  if (order_.size() >= limits_.max_calls) {
    return Fail(
        fmt::format("call queue is full (limit {} calls)", limits_.max_calls));
  }
  // The room left can be negative, since an oversized call is taken when nothing waits: with a
  // limit of 100 and 500 waiting it is -400, and even a call of 0 bytes is refused.
  if (bytes > limits_.max_bytes - waiting_bytes_) {
    return Fail(
        fmt::format("call queue is full (limit {} bytes)", limits_.max_bytes));
  }
  return {};
}

Status CallQueue::Submit(Task* task, int64_t bytes,
                         Clock::time_point deadline) {
  std::unique_lock lock(mu_);
  if (Status fits = CheckBounds(bytes); !fits) return fits;
  Enqueue(std::move(lock), task, bytes, deadline);
  return {};
}

Status CallQueue::RunOrSubmit(Task* task, int64_t bytes,
                              Clock::time_point deadline) {
  std::unique_lock lock(mu_);
  if (RanInline(lock, task)) return {};
  if (Status fits = CheckBounds(bytes); !fits) return fits;
  Enqueue(std::move(lock), task, bytes, deadline);
  return {};
}

void CallQueue::RunOrResume(Task* task) {
  std::unique_lock lock(mu_);
  if (RanInline(lock, task)) return;
  Enqueue(std::move(lock), task, 0, Clock::time_point::max());
}

bool CallQueue::RanInline(std::unique_lock<std::mutex>& lock, Task* task) {
  if (!order_.empty() || !PlaceFree() ||
      running_inline_ >= limits_.max_inline) {
    return false;
  }
  ++running_inline_;
  RunInPlace(lock, task);
  --running_inline_;
  // A task queued meanwhile may have waited for this place.
  const bool waiting = !order_.empty();
  lock.unlock();
  // A worker woken by Enqueue while this task held the last place went back to sleep, so it has to
  // be woken again. Workers need no such signal after their own tasks, because they recheck the
  // queue themselves.
  if (waiting) work_ready_.notify_one();
  return true;
}

void CallQueue::RunInPlace(std::unique_lock<std::mutex>& lock, Task* task) {
  ++running_;
  lock.unlock();
  task->Run();
  lock.lock();
  --running_;
}

void CallQueue::Resume(Task* task) {
  Enqueue(std::unique_lock(mu_), task, 0, Clock::time_point::max());
}

void CallQueue::Enqueue(std::unique_lock<std::mutex> lock, Task* task,
                        int64_t bytes, Clock::time_point deadline) {
  task->waiting_ = true;
  task->queued_at_ = Clock::now();
  task->bytes_ = bytes;
  waiting_bytes_ += bytes;
  task->in_order_ = order_.insert(order_.end(), task);
  task->has_deadline_ = deadline != Clock::time_point::max();
  bool earliest = false;
  if (task->has_deadline_) {
    task->in_deadlines_ = deadlines_.emplace(deadline, task);
    // A multimap puts equal keys after those already there, so a deadline that ties with the
    // earliest does not wake the timer needlessly.
    earliest = task->in_deadlines_ == deadlines_.begin();
  }
  lock.unlock();
  work_ready_.notify_one();
  if (earliest) earliest_moved_.notify_one();
}

bool CallQueue::Withdraw(Task* task) {
  std::lock_guard lock(mu_);
  if (!task->waiting_) return false;
  TakeOut(task);
  return true;
}

void CallQueue::TakeOut(Task* task) {
  task->waiting_ = false;
  waiting_bytes_ -= task->bytes_;
  order_.erase(task->in_order_);
  // Without a deadline the stored map iterator was not set for this wait, so it must not be used.
  if (task->has_deadline_) deadlines_.erase(task->in_deadlines_);
}

void CallQueue::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    work_ready_.wait(lock, [&] {
      return (stopping_ && order_.empty()) || (!order_.empty() && PlaceFree());
    });
    if (order_.empty()) return;  // stopping, and nothing left to run
    Task* task = order_.front();
    // The front is the oldest task. With a delay of 100 ms, a front that has waited 150 ms makes
    // the worker take the back instead, and the choice is made afresh for each task.
    if (Clock::now() - task->queued_at_ > limits_.congestion_delay) {
      task = order_.back();
    }
    TakeOut(task);
    RunInPlace(lock, task);
  }
}

void CallQueue::ExpireLate() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (deadlines_.empty()) {
      earliest_moved_.wait(lock);
      continue;
    }
    // Copied, not referenced: the wait below releases the lock, and the map entry may be erased
    // meanwhile.
    const Clock::time_point earliest = deadlines_.begin()->first;
    if (Clock::now() < earliest) {
      earliest_moved_.wait_until(lock, earliest);
      continue;
    }
    Task* task = deadlines_.begin()->second;
    TakeOut(task);
    lock.unlock();
    task->Expire();
    lock.lock();
  }
}

uint32_t UsableCpus() {
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof(cpus), &cpus) != 0) return 1;
  const int n = CPU_COUNT(&cpus);
  return n > 0 ? static_cast<uint32_t>(n) : 1;
}

}  // namespace cryptoengine::rpc
