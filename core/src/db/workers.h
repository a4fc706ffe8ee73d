// The threads the engine starts within one call (a replay's second lane, the one-pass open's
// lanes, compaction's planning pool and its state rebuild) and the few values they share. Every
// such thread runs under this contract:
//
// - Ownership. A task is handed, by name, the state it alone changes, and reads only what no
//   thread changes while it runs. Threads share nothing else but these channels, each with its
//   rules where it is declared:
//   - the Workers' stop flag (below);
//   - LanePosition values, each stored by one thread (below): the replay's two lanes
//     (ReplayLanes, db/replay_impl.h), the one-pass open's walk and lanes (db/replay_pipeline.cc,
//     whose head comment draws all its threads and their waits);
//   - a FirstFailure (below), of the replay's lanes;
//   - the one-pass open's decoded blocks (DecodedBlocks, db/replay_pipeline.cc): a slot's block
//     and count, stored by the decoder filling it and read by the row lane, and the end of the
//     log (Pass::end), written before the walk publishes it;
//   - compaction's planning pool (db/compact/planner.h): the number of the next chunk to plan, a
//     counter each worker takes from, and the slots' hand-over under its mutex;
//   - compaction's state rebuild (db/compact/rebuild.h): the row limit the image's writer sets
//     under its mutex, and the row the rebuild refused first, which it publishes.
// - The first error in log order wins. A task that fails says where: the log offset of the
//   segment it applied (replay lanes) or the number of the row (compaction). FirstFailure keeps
//   the lowest place, at the same place the lower task number (the replay's row lane before its
//   index lane), and a task stops before it works past a failure already reported, which comes
//   first. Compaction's pool plans chunks in any order but they are read in chunk order, so the
//   lowest chunk's failure (or what its planning threw) is met first; its rebuild publishes the
//   row it refused, and the image's writer compares that with its own first failure, the
//   rebuild's winning at the same row (a new database's insert checks the unique keys before it
//   commits); what the rebuild threw is thrown again before any row's error. The one-pass open
//   reports no error at all: a failing lane stops the walk, the pass is abandoned, and the
//   ordinary open meets the error and reports it.
// - Stopping. request_stop() sets the stop flag, then calls the wake function given at
//   construction, so that a task waiting on a condition of its own (a condition variable, the
//   other end of a hand-over) sees it; a task stops where it next looks at the flag.
// - Threads not to be had. start() throws std::system_error, as std::thread does; try_start()
//   returns false instead. Each user keeps its own way out: the replay applies both lanes on the
//   calling thread, the one-pass open gives up (the ordinary open goes on), compaction fails with
//   that system_error once the threads it did start are stopped and joined.
// - Joining. join() waits for every task started; on any other way out the destructor requests
//   stop, then joins, so that no task outlives what it was handed. A task lets nothing escape: it
//   keeps what it throws (in a FirstFailure, or as its outcome) for the caller to throw again.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "mutex.h"
#include "result.h"

namespace quarn {

// An offset one thread stores and others read (a lane's place in the log, how far a walk has
// checked it), on a cache line of its own: a line shared with another thread's value would move
// between the cores at every store. Stores release and loads acquire: a position says that what
// lies below it is done (read, checked, applied, or no longer needed), and a thread that sees the
// position must see that work done.
struct alignas(64) LanePosition {
  std::atomic<std::uint64_t> value{0};

  std::uint64_t load() const { return value.load(std::memory_order_acquire); }
  // For a reader that polls.
  void store(std::uint64_t v) { value.store(v, std::memory_order_release); }
  // For a reader that may wait: stores, then wakes it. The wake costs a system call only where a
  // thread waits on this position: a waiter counts itself in before it last looks at the value,
  // and the store and the count are ordered by the change of the word it sleeps on.
  void publish(std::uint64_t v) {
    value.store(v, std::memory_order_release);
    changes_.fetch_add(1, std::memory_order_seq_cst);
    if (waiters_.load(std::memory_order_seq_cst) != 0) changes_.notify_all();
  }
  // Waits until reached(position) holds, and returns that position. Only publish() wakes it.
  template <class Reached>
  std::uint64_t wait_until(Reached reached) const {
    std::uint64_t seen = load();
    while (!reached(seen)) {
      waiters_.fetch_add(1, std::memory_order_seq_cst);
      const int change = changes_.load(std::memory_order_seq_cst);
      seen = load();
      if (!reached(seen)) changes_.wait(change, std::memory_order_seq_cst);
      waiters_.fetch_sub(1, std::memory_order_relaxed);
      seen = load();
    }
    return seen;
  }

 private:
  // The word a waiter sleeps on, of the width the system waits on directly, and owned by this
  // position: waiting on the 64-bit value itself shares one sleeping place among every position,
  // and each publish would wake the waiters of all of them.
  mutable std::atomic<int> changes_{0};
  mutable std::atomic<std::uint32_t> waiters_{0};
};

// The first failure in log order among the tasks of one piece of work: each reports where it
// failed, and what (an error, or what it threw); the lowest place wins, and at the same place the
// lower task number.
class FirstFailure {
 public:
  static constexpr std::uint64_t kNowhere = std::numeric_limits<std::uint64_t>::max();

  // Whether a failure was reported at a place below at: a task about to work at `at` stops, since
  // that failure comes first. Acquire, pairing with report's release; a task that misses a report
  // made just now only does work that is then thrown away.
  bool before(std::uint64_t at) const { return at_.load(std::memory_order_acquire) < at; }

  void report(std::uint64_t at, int task, DbError error) QUARN_EXCLUDES(mutex_);
  void report(std::uint64_t at, int task, std::exception_ptr thrown) QUARN_EXCLUDES(mutex_);

  // The first failure: its error, or what it threw, thrown again; ok when none was reported.
  // REQUIRES: every task that may report is joined.
  Status take() QUARN_EXCLUDES(mutex_);

 private:
  // Whether (at, task) comes before what is held.
  bool wins(std::uint64_t at, int task) const QUARN_REQUIRES(mutex_);

  Mutex mutex_;
  std::uint64_t held_at_ QUARN_GUARDED_BY(mutex_) = kNowhere;
  int held_task_ QUARN_GUARDED_BY(mutex_) = 0;
  std::optional<DbError> error_ QUARN_GUARDED_BY(mutex_);
  std::exception_ptr thrown_ QUARN_GUARDED_BY(mutex_);
  std::atomic<std::uint64_t> at_{kNowhere};  // held_at_, for before() to read without the mutex
};

// The threads of one piece of work, stopped and joined as the contract above says.
class Workers {
 public:
  // wake, when given, is called by request_stop() after the flag is set, on whatever thread asks;
  // it must not throw.
  explicit Workers(std::function<void()> wake = {}) : wake_(std::move(wake)) {}
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  // Requests stop and joins whatever still runs.
  ~Workers();

  // Runs task() on a thread of its own. Throws std::system_error when no thread is to be had.
  template <class F>
  void start(F&& task) {
    threads_.reserve(threads_.size() + 1);
    threads_.emplace_back(std::forward<F>(task));
  }
  // start(), false instead of the std::system_error; nothing was started then.
  template <class F>
  [[nodiscard]] bool try_start(F&& task) {
    try {
      start(std::forward<F>(task));
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  }

  void request_stop();
  // Acquire, pairing with request_stop's release: a task that sees the flag also sees what the
  // stopping thread did before.
  bool stop_requested() const { return stop_.load(std::memory_order_acquire); }

  // Waits for every task started; what they wrote is then the caller's to read.
  void join();

 private:
  std::function<void()> wake_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

}  // namespace quarn
