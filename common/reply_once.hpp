#pragma once
// The single-completion guard of one service request.
//
// A request ends on whichever comes first of the reply, a connection error and the
// time-out; they arrive on different threads. The first `fire` takes the completion out
// under the lock and calls it after unlocking; later calls find none and do nothing.

#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "common/desktop_status.hpp"

namespace zavel {

class ReplyOnce {
 public:
  using Completion = std::function<void(std::optional<DesktopStatus>)>;

  explicit ReplyOnce(Completion completion) : completion_(std::move(completion)) {}
  ReplyOnce(const ReplyOnce&) = delete;
  ReplyOnce& operator=(const ReplyOnce&) = delete;

  // Thread-safe. Calls the completion with `status` unless an earlier call already did.
  // The completion runs on the calling thread, outside the lock, so it may itself fire
  // this object again (which does nothing).
  void fire(std::optional<DesktopStatus> status) {
    Completion taken;
    {
      std::lock_guard guard(lock_);
      taken = std::exchange(completion_, nullptr);
    }
    if (taken) taken(std::move(status));
  }

 private:
  std::mutex lock_;
  Completion completion_;  // empty once fired
};

}  // namespace zavel
