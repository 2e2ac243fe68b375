#pragma once
// The single-completion guard of one request.
//
// A request ends on whichever comes first of the reply, a connection error and the
// time limit; they arrive on different threads. The first `fire` takes the completion out
// under the lock and calls it after unlocking; later calls find none and do nothing.

#include <functional>
#include <mutex>
#include <utility>

namespace zavel {

template <class Value>
class ReplyOnce {
 public:
  using Completion = std::function<void(Value)>;

  explicit ReplyOnce(Completion completion) : completion_(std::move(completion)) {}
  ReplyOnce(const ReplyOnce&) = delete;
  ReplyOnce& operator=(const ReplyOnce&) = delete;

  // Thread-safe. Calls the completion with `value` unless an earlier call already did.
  // The completion runs on the calling thread, outside the lock, so it may itself fire
  // this object again (which does nothing).
  void fire(Value value) {
    Completion taken;
    {
      std::lock_guard guard(lock_);
      taken = std::exchange(completion_, nullptr);
    }
    if (taken) taken(std::move(value));
  }

 private:
  std::mutex lock_;
  Completion completion_;  // empty once fired
};

}  // namespace zavel
