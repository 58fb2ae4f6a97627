/*
 * Drives the gate through open, closed and released on one thread, counting refusals per call,
 * then checks both ways WaitQuiet can return.
 */
#include "rpc/call_admission.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace cryptoengine::rpc {
namespace {

using Verdict = CallAdmission::Verdict;
using namespace std::chrono_literals;

struct Call : CallAdmission::Held {
  void Refuse() override { ++refused; }
  int refused = 0;
};

TEST(CallAdmissionTest, HeldCallsAreRefusedOnceOnRelease) {
  CallAdmission gate;
  Call before, held, withdrawn, after;
  // Admitted while open, so it is not put on the held list and Release leaves it alone.
  EXPECT_EQ(gate.Admit(&before), Verdict::kRun);
  EXPECT_EQ(gate.Admit(nullptr), Verdict::kRun);

  gate.Close();
  EXPECT_EQ(gate.Admit(&held), Verdict::kHeld);
  EXPECT_EQ(gate.Admit(&withdrawn), Verdict::kHeld);
  EXPECT_EQ(gate.Admit(nullptr), Verdict::kRefused);  // cannot wait
  EXPECT_TRUE(gate.Withdraw(&withdrawn));
  EXPECT_FALSE(gate.Withdraw(&withdrawn));
  EXPECT_FALSE(gate.Withdraw(&before));  // never held
  EXPECT_EQ(held.refused, 0);

  gate.Release();
  EXPECT_EQ(held.refused, 1);
  EXPECT_EQ(withdrawn.refused, 0);
  EXPECT_EQ(before.refused, 0);
  EXPECT_FALSE(gate.Withdraw(&held));  // already refused
  EXPECT_EQ(gate.Admit(&after), Verdict::kRefused);
  EXPECT_EQ(after.refused, 0);  // its owner refuses it
  gate.Close();                 // no way back
  EXPECT_EQ(gate.Admit(&after), Verdict::kRefused);
}

TEST(CallAdmissionTest, WaitQuietEndsOnQuietOrAtItsLimit) {
  CallAdmission gate;
  gate.Close();
  // No call has been admitted, so the last start is still the clock's epoch and the 1 ms has
  // normally long passed.
  gate.WaitQuiet(1ms, 1h);  // nothing begins
  std::atomic<bool> done = false;
  std::thread callers([&] {
    while (!done) {
      gate.Admit(nullptr);
      std::this_thread::sleep_for(1ms);
    }
  });
  // Even refused calls restart the quiet period, and an hour of quiet cannot come about, so the 20
  // ms limit ends the wait.
  gate.WaitQuiet(1h, 20ms);  // calls never stop beginning
  done = true;
  callers.join();
}

}  // namespace
}  // namespace cryptoengine::rpc
