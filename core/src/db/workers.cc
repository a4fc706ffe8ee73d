// The engine's threads within one call: stopping, joining, and the first failure in log order.
#include "db/workers.h"

namespace quarn {

// Also true when nothing is held, whatever the place.
bool FirstFailure::wins(std::uint64_t at, int task) const {
  return at < held_at_ || (at == held_at_ && task < held_task_) || (!error_ && !thrown_);
}

void FirstFailure::report(std::uint64_t at, int task, DbError error) {
  const MutexLock lock(mutex_);
  if (!wins(at, task)) return;
  held_at_ = at;
  held_task_ = task;
  error_ = std::move(error);
  thrown_ = nullptr;
  // Release, for before(): a task only learns to stop there; the failure itself is read under
  // the mutex after the join.
  at_.store(at, std::memory_order_release);
}

void FirstFailure::report(std::uint64_t at, int task, std::exception_ptr thrown) {
  const MutexLock lock(mutex_);
  if (!wins(at, task)) return;
  held_at_ = at;
  held_task_ = task;
  error_.reset();
  thrown_ = std::move(thrown);
  at_.store(at, std::memory_order_release);  // as above
}

Status FirstFailure::take() {
  // The tasks are joined: the mutex only keeps the rule that these fields are read under it.
  const MutexLock lock(mutex_);
  if (thrown_) std::rethrow_exception(thrown_);
  if (error_) return std::move(*error_);
  return ok_status();
}

Workers::~Workers() {
  if (threads_.empty()) return;
  request_stop();
  join();
}

void Workers::request_stop() {
  // Release: a task that sees the flag (acquire) also sees what this thread did before it.
  stop_.store(true, std::memory_order_release);
  if (wake_) wake_();
}

void Workers::join() {
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
}

}  // namespace quarn
