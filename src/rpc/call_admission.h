// The gate every call of the contract passes as it begins; the drain closes
// it before gRPC stops taking calls.
//
// Once the server's stop has begun, gRPC ends the calls it has not yet
// handed to the service CANCELLED (grpc/grpc#41785), a status callers do not
// retry, and calls keep arriving until each client has read the GOAWAY that
// gRPC sends only after that. So the drain goes:
//   1. Close: calls that begin from then on are held without running, so
//      that a client with calls in flight soon has none left to send;
//   2. WaitQuiet: until no call has begun for a while (bounded);
//   3. the server's stop (GOAWAY), then Release: every held call, and every
//      call that begins later, is refused with Refused().
// A held call withdrawn by its owner (its caller went away) is never
// refused. Thread-safe.
#ifndef CRYPTO_ENGINE_RPC_CALL_ADMISSION_H_
#define CRYPTO_ENGINE_RPC_CALL_ADMISSION_H_

#include <grpcpp/support/status.h>

#include <chrono>
#include <list>
#include <mutex>

namespace cryptoengine::rpc {

class CallAdmission {
 public:
  using Clock = std::chrono::steady_clock;

  // A call that can wait at the gate.
  class Held {
   public:
    // Called once, by Release, unless Withdraw took the call out first.
    virtual void Refuse() = 0;

   protected:
    ~Held() = default;

   private:
    friend class CallAdmission;
    // Guarded by the gate's lock.
    bool held_ = false;
    std::list<Held*>::iterator at_;
  };

  enum class Verdict { kRun, kHeld, kRefused };

  // UNAVAILABLE "service is stopping": what a refused call ends with.
  static grpc::Status Refused();

  // What becomes of a call that begins now: kRun while the gate is open;
  // once closed, kHeld for `call` (Release refuses it) and kRefused for a
  // call that cannot wait (null); kRefused for every call once released.
  Verdict Admit(Held* call);

  // Takes `call` out if it is held: true then, and it will not be refused.
  bool Withdraw(Held* call);

  void Close();

  // Returns once no call has begun for `quiet`, or `limit` after it was
  // called.
  void WaitQuiet(Clock::duration quiet, Clock::duration limit);

  // Refuses every held call, on the calling thread, and every later one.
  void Release();

 private:
  enum class State { kOpen, kClosed, kReleased };

  std::mutex mu_;
  State state_ = State::kOpen;    // guarded by mu_
  Clock::time_point last_begun_;  // guarded by mu_
  std::list<Held*> held_;         // guarded by mu_
};

}  // namespace cryptoengine::rpc

#endif  // CRYPTO_ENGINE_RPC_CALL_ADMISSION_H_
