/*
 * Drives the queue with fake tasks that write their fate to a shared journal, which the tests then
 * compare with the expected order. Most tests first occupy a worker with BusyWorker, so that the
 * tasks under test really wait and the outcome does not depend on how fast a worker wakes.
 * WaitDone then blocks until a task has run or expired. Tasks must outlive their time in the
 * queue, which holds bare pointers to them.
 */
#include "rpc/call_queue.h"

#include <gtest/gtest.h>

#include <barrier>
#include <chrono>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace cryptoengine::rpc {
namespace {

using namespace std::chrono_literals;
using Clock = CallQueue::Clock;

constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

// Records what the queue did with each task, in order.
class Journal {
 public:
  // Events arrive from workers, the timer thread and, for inline runs, the test's own thread,
  // hence the lock.
  void Add(std::string event) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> events_;
};

class FakeTask final : public CallQueue::Task {
 public:
  FakeTask(std::string name, Journal& journal,
           std::function<void()> work = nullptr)
      : name_(std::move(name)),
        journal_(journal),
        work_(std::move(work)),
        done_future_(done_.get_future().share()) {}
  ~FakeTask() = default;

  void Run() override {
    if (work_) work_();
    journal_.Add("run " + name_);
    // Set after the journal entry, so whoever returns from WaitDone finds the event recorded. A
    // promise accepts one value only: a task both run and expired would throw here.
    done_.set_value();
  }
  void Expire() override {
    journal_.Add("expire " + name_);
    done_.set_value();
  }
  // The future is shared so that waiting more than once is allowed, as BusyWorker does when
  // Release is called before its destructor.
  void WaitDone() { done_future_.wait(); }

 private:
  std::string name_;
  Journal& journal_;
  std::function<void()> work_;
  std::promise<void> done_;
  std::shared_future<void> done_future_;
};

// One worker held busy until Release, so that later tasks wait.
class BusyWorker {
 public:
  BusyWorker(CallQueue& queue, Journal& journal)
      : task_("busy", journal, [this] {
          started_.count_down();
          release_.wait();
        }) {
    EXPECT_TRUE(queue.Submit(&task_, 0, kNoDeadline));
    // Until the worker has taken the task, it would still count as waiting and upset the bounds
    // and order that the tests rely on.
    started_.wait();
  }
  ~BusyWorker() { Release(); }
  void Release() {
    // Counting a latch below zero is undefined, so a second Release must skip this.
    if (!released_) release_.count_down();
    released_ = true;
    // The task's lambda uses this object's latches, so destruction has to wait until the task is
    // done.
    task_.WaitDone();
  }

 private:
  std::latch started_{1};
  std::latch release_{1};
  bool released_ = false;
  FakeTask task_;
};

TEST(CallQueueTest, OneWorkerRunsTasksInArrivalOrder) {
  Journal journal;
  // An hour of allowed delay keeps the queue out of its newest-first mode for the whole test.
  CallQueue queue({.workers = 1,
                   .max_calls = 10,
                   .max_bytes = 1000,
                   .congestion_delay = std::chrono::hours(1)});
  std::vector<std::unique_ptr<FakeTask>> tasks;
  {
    // The inner scope ends only after all three tasks are queued, and its end is what frees the
    // worker.
    BusyWorker busy(queue, journal);
    for (const char* name : {"a", "b", "c"}) {
      tasks.push_back(std::make_unique<FakeTask>(name, journal));
      ASSERT_TRUE(queue.Submit(tasks.back().get(), 1, kNoDeadline));
    }
  }
  for (auto& task : tasks) task->WaitDone();
  EXPECT_EQ(journal.events(),
            (std::vector<std::string>{"run busy", "run a", "run b", "run c"}));
}

TEST(CallQueueTest, CongestedQueueRunsTheNewestTaskFirst) {
  Journal journal;
  CallQueue queue({.workers = 1,
                   .max_calls = 10,
                   .max_bytes = 1000,
                   .congestion_delay = std::chrono::milliseconds(20)});
  std::vector<std::unique_ptr<FakeTask>> tasks;
  {
    BusyWorker busy(queue, journal);
    for (const char* name : {"a", "b", "c"}) {
      tasks.push_back(std::make_unique<FakeTask>(name, journal));
      ASSERT_TRUE(queue.Submit(tasks.back().get(), 1, kNoDeadline));
    }
    // 50 ms exceeds the 20 ms delay for all three tasks. The worker takes c from the back, finds a
    // still overdue at the front and so takes b, and a comes last.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (auto& task : tasks) task->WaitDone();
  EXPECT_EQ(journal.events(),
            (std::vector<std::string>{"run busy", "run c", "run b", "run a"}));
}

TEST(CallQueueTest, RefusesPastEitherBoundButNeverAnEmptyQueue) {
  Journal journal;
  CallQueue queue({.workers = 1, .max_calls = 2, .max_bytes = 100});
  BusyWorker busy(queue, journal);
  // Nothing waits: taken whatever its size.
  FakeTask big("big", journal);
  // 500 bytes pass the limit of 100 only because the busy task is running, not waiting, and so the
  // queue counts as empty.
  ASSERT_TRUE(queue.Submit(&big, 500, kNoDeadline));
  ASSERT_TRUE(queue.Withdraw(&big));

  FakeTask a("a", journal), b("b", journal), c("c", journal);
  ASSERT_TRUE(queue.Submit(&a, 60, kNoDeadline));
  // 60 bytes wait, which leaves room for 40: 41 is one too many.
  const Status over_bytes = queue.Submit(&b, 41, kNoDeadline);
  ASSERT_FALSE(over_bytes);
  EXPECT_EQ(over_bytes.error().message(),
            "call queue is full (limit 100 bytes)");
  ASSERT_TRUE(queue.Submit(&b, 40, kNoDeadline));  // exactly at the bound
  // Zero bytes would fit, so it is the count of two waiting calls that refuses this one.
  const Status over_calls = queue.Submit(&c, 0, kNoDeadline);
  ASSERT_FALSE(over_calls);
  EXPECT_EQ(over_calls.error().message(), "call queue is full (limit 2 calls)");
  // A task that leaves gives its room back.
  ASSERT_TRUE(queue.Withdraw(&a));
  // With a gone, b alone waits with 40 bytes, so 60 more fill the queue to exactly 100.
  EXPECT_TRUE(queue.Submit(&c, 60, kNoDeadline));
  // The only worker must be freed before the waits below, or they would never return.
  busy.Release();
  b.WaitDone();
  c.WaitDone();
}

TEST(CallQueueTest, WaitingTaskExpiresAtItsDeadlineWithoutRunning) {
  Journal journal;
  CallQueue queue({.workers = 1, .max_calls = 10, .max_bytes = 1000});
  BusyWorker busy(queue, journal);
  FakeTask late("late", journal), later("later", journal),
      patient("patient", journal);
  ASSERT_TRUE(queue.Submit(&later, 0, Clock::now() + 40ms));
  // Submitted second but due first: the timer, already waiting for the 40 ms deadline, has to be
  // woken to wait for this one instead.
  ASSERT_TRUE(queue.Submit(&late, 0, Clock::now() + 10ms));
  ASSERT_TRUE(queue.Submit(&patient, 0, Clock::now() + 1h));
  // Both waits finish while the worker is still held, which is why the expiries stand before "run
  // busy" in the journal.
  late.WaitDone();
  later.WaitDone();
  EXPECT_FALSE(queue.Withdraw(&late));  // handed over: not waiting any more
  busy.Release();
  patient.WaitDone();
  EXPECT_EQ(journal.events(),
            (std::vector<std::string>{"expire late", "expire later", "run busy",
                                      "run patient"}));
}

TEST(CallQueueTest, WithdrawnTaskIsNeitherRunNorExpired) {
  Journal journal;
  {
    CallQueue queue({.workers = 1, .max_calls = 10, .max_bytes = 1000});
    BusyWorker busy(queue, journal);
    FakeTask gone("gone", journal);
    ASSERT_TRUE(queue.Submit(&gone, 0, Clock::now() + 10ms));
    EXPECT_TRUE(queue.Withdraw(&gone));
    // The first call cleared the waiting flag, so a repeat finds nothing to take out and reports
    // false.
    EXPECT_FALSE(queue.Withdraw(&gone));
    // The worker is still held, so this gives the timer alone its chance to expire the task
    // wrongly.
    std::this_thread::sleep_for(30ms);  // past its deadline
  }
  EXPECT_EQ(journal.events(), std::vector<std::string>{"run busy"});
}

TEST(CallQueueTest, DestructionRunsWhatStillWaits) {
  Journal journal;
  // Declared outside the scope because the queue's destructor may still run it; it has to outlive
  // the queue.
  FakeTask left("left", journal);
  {
    CallQueue queue({.workers = 1, .max_calls = 10, .max_bytes = 1000});
    BusyWorker busy(queue, journal);
    ASSERT_TRUE(queue.Submit(&left, 0, kNoDeadline));
    // `busy` is released as the scope ends, before the queue stops.
  }
  // No WaitDone is needed: the destructor joins the workers, so every event is recorded by now.
  EXPECT_EQ(journal.events(),
            (std::vector<std::string>{"run busy", "run left"}));
}

// Every worker runs a task at the same time: each of these waits until all
// of them have started.
TEST(CallQueueTest, WorkersRunSideBySide) {
  constexpr int kWorkers = 4;
  Journal journal;
  CallQueue queue({.workers = kWorkers, .max_calls = 10, .max_bytes = 1000});
  // With fewer than four tasks running together the barrier never opens, so a failure shows as a
  // hang, not as a failed expectation.
  std::barrier all_started(kWorkers);
  std::vector<std::unique_ptr<FakeTask>> tasks;
  for (int i = 0; i < kWorkers; ++i) {
    tasks.push_back(std::make_unique<FakeTask>(
        std::to_string(i), journal, [&] { all_started.arrive_and_wait(); }));
    ASSERT_TRUE(queue.Submit(tasks.back().get(), 0, kNoDeadline));
  }
  for (auto& task : tasks) task->WaitDone();
  // The order in which the four finish is not fixed, so only their number is compared.
  EXPECT_EQ(journal.events().size(), size_t{kWorkers});
}

// RunOrSubmit runs a task on the calling thread only while a worker's place
// is free, nothing waits and the inline allowance is not used up; otherwise
// the task queues for a worker like any other.
TEST(CallQueueTest, RunOrSubmitRunsInlineOnlyWithAFreePlaceAndAllowance) {
  struct Case {
    const char* name;
    uint32_t workers;
    uint32_t max_inline;
    bool busy_worker;  // one place taken by a task that blocks
    bool inline_expected;
  };
  for (const Case& c : {
           Case{"idle queue", 1, 1, false, true},
           Case{"no allowance", 1, 0, false, false},
           Case{"every place taken", 1, 1, true, false},
           Case{"a place left", 2, 1, true, true},
       }) {
    SCOPED_TRACE(c.name);
    Journal journal;
    CallQueue queue({.workers = c.workers,
                     .max_inline = c.max_inline,
                     .max_calls = 10,
                     .max_bytes = 1000});
    std::optional<BusyWorker> busy;
    if (c.busy_worker) busy.emplace(queue, journal);
    const std::thread::id caller = std::this_thread::get_id();
    std::thread::id ran_on;
    FakeTask task("task", journal,
                  [&] { ran_on = std::this_thread::get_id(); });
    ASSERT_TRUE(queue.RunOrSubmit(&task, 1, kNoDeadline));
    // Frees the worker before the wait; in the "every place taken" case the task is queued behind
    // it and could not finish otherwise.
    busy.reset();
    task.WaitDone();
    // The task's promise orders its write of ran_on before this read, even when a worker made it.
    EXPECT_EQ(ran_on == caller, c.inline_expected);
  }
}

// A task run inline holds its place: one queued meanwhile waits for it and
// then runs on a worker.
TEST(CallQueueTest, InlineTaskHoldsItsPlace) {
  Journal journal;
  CallQueue queue(
      {.workers = 1, .max_inline = 1, .max_calls = 10, .max_bytes = 1000});
  FakeTask queued("queued", journal);
  FakeTask first("inline", journal, [&] {
    // Submitting from inside a running task works because the queue calls Run without holding its
    // lock.
    ASSERT_TRUE(queue.Submit(&queued, 0, kNoDeadline));
    // The inline task fills the single place, so the idle worker cannot start "queued" during this
    // sleep. If the place were not counted, "run queued" would be recorded first.
    std::this_thread::sleep_for(20ms);  // time for a worker to take it
  });
  ASSERT_TRUE(queue.RunOrSubmit(&first, 0, kNoDeadline));
  queued.WaitDone();
  EXPECT_EQ(journal.events(),
            (std::vector<std::string>{"run inline", "run queued"}));
}

}  // namespace
}  // namespace cryptoengine::rpc
