// Compaction's state rebuild: the state a reopen of the compacted image would replay to, built
// from the planned chunks on a thread of its own beside the writing of the image.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <vector>

#include "catalog/state.h"
#include "db/compact/planner.h"
#include "db/state/latest_rows.h"
#include "db/workers.h"
#include "index.h"
#include "mutex.h"
#include "result.h"

namespace quarn::compact_detail {

// The state a compacted image replays to, built beside it.
struct CompactedState {
  Catalog catalog;
  LatestRows latest;
  IndexState indexes;
  // The bytes of the old state's tables that latest holds shared rather than rebuilt.
  std::size_t shared_bytes = 0;
};

// Rebuilds built's rows and indexes from the planned chunks as the inserts of a new database
// would, meeting the same unique-index errors. A collection whose every row planned to its
// stored image under its stored key shares latest's table instead of copying it row by row: put
// in that order into an empty table, the same images under the same keys are that table, less
// what it holds of rows replaced or erased.
class StateRebuild {
 public:
  // Starts the rebuild's thread. REQUIRES: what the planner reads, latest and built outlive
  // this rebuild, unchanged but for built's rows and indexes, which it writes until finish().
  StateRebuild(ChunkPlanner& planner, const std::vector<CollectionInfo>& collections,
               const LatestRows& latest, CompactedState& built);
  StateRebuild(const StateRebuild&) = delete;
  StateRebuild& operator=(const StateRebuild&) = delete;
  // Stops the planner (a rebuild waiting for a chunk that is never planned would never end)
  // and joins the thread.
  ~StateRebuild();

  // Whether the rebuild refused a row numbered below rows. Acquire, pairing with the release
  // where the row is published: the caller then stops the image and calls finish, which joins
  // before it reads the failure itself.
  bool failed_before(std::uint64_t rows) const {
    return failed_row_.load(std::memory_order_acquire) < rows;
  }

  // Waits for the rows numbered below rows to be rebuilt (the rest may be left undone); the
  // error of the first of them the rebuild refused, if any. Rethrows what the thread threw.
  // REQUIRES: every chunk holding a row below rows was made, or the planner is stopped.
  Status finish(std::uint64_t rows) QUARN_EXCLUDES(limit_mutex_);

 private:
  void run(const std::vector<CollectionInfo>& collections, const LatestRows& latest,
           CompactedState& built);
  // Whether the rebuild is to go on to rows numbered from row on.
  bool wanted(std::uint64_t row) QUARN_EXCLUDES(limit_mutex_);

  ChunkPlanner& planner_;
  Mutex limit_mutex_;
  std::uint64_t limit_ QUARN_GUARDED_BY(limit_mutex_) = std::numeric_limits<std::uint64_t>::max();
  // The thread's own until it is joined.
  std::optional<RowFailure> failure_;
  std::exception_ptr thrown_;
  // failure_'s row, published (release) once failure_ is set, so that the image can stop at
  // it; finish reads failure_ itself only after the join.
  std::atomic<std::uint64_t> failed_row_{std::numeric_limits<std::uint64_t>::max()};
  // Last: started once the members it writes exist; stopping it stops the planner, since a
  // rebuild waiting for a chunk that is never planned would never end.
  Workers workers_{[this] { planner_.stop(); }};
};

}  // namespace quarn::compact_detail
