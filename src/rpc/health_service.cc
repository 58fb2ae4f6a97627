#include "rpc/health_service.h"

#include <fmt/format.h>

#include <optional>
#include <utility>
#include <vector>

namespace cryptoengine::rpc {

// One watch. Statuses reach it from SetServing on any thread; it sends the
// latest one whenever no send is on its way. gRPC may run a reaction inline
// from StartWrite or Finish, and reactions take mu_, so those are called
// with mu_ released; `busy_` counts the threads doing so, and the watch is
// finished and deleted only once none is.
class HealthService::Watcher final
    : public grpc::ServerWriteReactor<health::HealthCheckResponse> {
 public:
  Watcher(HealthService& owner, std::string service)
      : owner_(owner), service_(std::move(service)) {}

  // Queues `status` to be sent. False once the watch is ending: it takes no
  // more.
  bool Hold() {
    std::lock_guard lock(mu_);
    if (ending_) return false;
    ++busy_;
    return true;
  }
  // Sends `status` after a successful Hold, and lets go of the watch.
  void Send(Status status) {
    std::unique_lock lock(mu_);
    pending_ = status;
    --busy_;
    Drive(std::move(lock));
  }

  // Ends the watch at once with `status` (a refused one).
  void Refuse(grpc::Status status) {
    std::unique_lock lock(mu_);
    ending_ = true;
    outcome_ = std::move(status);
    Drive(std::move(lock));
  }

 private:
  void OnWriteDone(bool ok) override {
    std::unique_lock lock(mu_);
    writing_ = false;
    if (!ok) End(grpc::Status(grpc::StatusCode::CANCELLED, "context canceled"));
    Drive(std::move(lock));
  }

  void OnCancel() override {
    std::unique_lock lock(mu_);
    End(grpc::Status(grpc::StatusCode::CANCELLED, "context canceled"));
    Drive(std::move(lock));
  }

  void OnDone() override {
    owner_.Forget(this);
    std::unique_lock lock(mu_);
    done_ = true;
    if (busy_ > 0) return;  // the last of them deletes it
    lock.unlock();
    delete this;
  }

  // REQUIRES: mu_.
  void End(grpc::Status status) {
    ending_ = true;
    if (!outcome_) outcome_ = std::move(status);
  }

  // Starts the next send, or finishes the watch once it is ending and
  // nothing is on its way; releases the lock.
  void Drive(std::unique_lock<std::mutex> lock) {
    for (;;) {
      if (done_) {
        if (busy_ > 0) return;
        lock.unlock();
        delete this;
        return;
      }
      if (!writing_ && !ending_ && pending_) {
        writing_ = true;
        response_.set_status(*std::exchange(pending_, std::nullopt));
        ++busy_;
        lock.unlock();
        StartWrite(&response_);
        lock.lock();
        --busy_;
        continue;
      }
      if (ending_ && !finished_ && !writing_ && busy_ == 0) {
        finished_ = true;
        const grpc::Status status = *outcome_;
        lock.unlock();
        Finish(status);  // OnDone may delete the watch from here on
        return;
      }
      return;
    }
  }

  HealthService& owner_;
  const std::string service_;
  std::mutex mu_;
  health::HealthCheckResponse response_;  // the send on its way
  std::optional<Status> pending_;         // the next status to send
  std::optional<grpc::Status> outcome_;
  int busy_ = 0;
  bool writing_ = false;
  bool ending_ = false;
  bool finished_ = false;
  bool done_ = false;
  std::optional<ConcurrencyLimit::Slot> slot_;

  friend class HealthService;
};

void HealthService::SetServing(const std::string& service, bool serving) {
  const Status status = serving ? health::HealthCheckResponse::SERVING
                                : health::HealthCheckResponse::NOT_SERVING;
  std::vector<Watcher*> told;
  {
    std::lock_guard lock(mu_);
    statuses_[service] = status;
    for (Watcher* w : watchers_) {
      if (w->service_ == service && w->Hold()) told.push_back(w);
    }
  }
  for (Watcher* w : told) w->Send(status);
}

HealthService::Status HealthService::StatusLocked(
    const std::string& service) const {
  const auto it = statuses_.find(service);
  return it == statuses_.end() ? health::HealthCheckResponse::SERVICE_UNKNOWN
                               : it->second;
}

grpc::ServerUnaryReactor* HealthService::Check(
    grpc::CallbackServerContext* context,
    const health::HealthCheckRequest* request,
    health::HealthCheckResponse* response) {
  grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
  Status status;
  {
    std::lock_guard lock(mu_);
    status = StatusLocked(request->service());
  }
  if (status == health::HealthCheckResponse::SERVICE_UNKNOWN) {
    reactor->Finish(
        grpc::Status(grpc::StatusCode::NOT_FOUND, "service name unknown"));
  } else {
    response->set_status(status);
    reactor->Finish(grpc::Status::OK);
  }
  return reactor;
}

grpc::ServerWriteReactor<health::HealthCheckResponse>* HealthService::Watch(
    grpc::CallbackServerContext*, const health::HealthCheckRequest* request) {
  auto* watcher = new Watcher(*this, request->service());
  std::optional<ConcurrencyLimit::Slot> slot = watches_.TryEnter();
  if (!slot) {
    watcher->Refuse(grpc::Status(
        grpc::StatusCode::RESOURCE_EXHAUSTED,
        fmt::format("too many concurrent health watches (limit {})",
                    watches_.max())));
    return watcher;
  }
  watcher->slot_.emplace(std::move(*slot));
  bool held = false;
  Status status;
  {
    std::lock_guard lock(mu_);
    watchers_.insert(watcher);
    status = StatusLocked(request->service());
    held = watcher->Hold();
  }
  if (held) watcher->Send(status);
  return watcher;
}

void HealthService::Forget(Watcher* watcher) {
  std::lock_guard lock(mu_);
  watchers_.erase(watcher);
}

}  // namespace cryptoengine::rpc
