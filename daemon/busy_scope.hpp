#pragma once
// Holds one of the service's busy flags (beginBusy, requestBusy, tickBusy, syncBusy) set
// for as long as an operation runs, on every path out of it, returns and throws alike.
// The flags make each of those operations single-flight across its awaits.

namespace zavel::daemon {

class BusyScope {
 public:
  // Sets `flag`, which must be clear (the caller checked it) and must outlive the scope:
  // a coroutine frame holding the scope clears it even when destroyed unfinished.
  explicit BusyScope(bool& flag) : flag_(flag) { flag_ = true; }
  ~BusyScope() { flag_ = false; }
  BusyScope(const BusyScope&) = delete;
  BusyScope& operator=(const BusyScope&) = delete;

 private:
  bool& flag_;
};

}  // namespace zavel::daemon
