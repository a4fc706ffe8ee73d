// Compaction's state rebuild: the state a reopen of the compacted image would replay to, built
// from the planned chunks on a thread of its own beside the writing of the image.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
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
//
// Given the indexes the source holds (reuse), the rebuild indexes nothing: it checks instead
// that the rows' entries are those indexes' entries, no more and no fewer, by their count in
// each index and by the sum of their entry_hash, so that those indexes can serve as the image's.
// They are in a database whose every write kept them, and entering a million keys again costs
// more than the rest of a compaction. Where they are not (an index defined since its last
// rebuild, or a file whose index segments disagree with its rows), or where a row fails, the
// rebuild gives up on them and decides nothing: the image is to be made again without.
class StateRebuild {
 public:
  // Starts the rebuild's thread. REQUIRES: what the planner reads, latest, reuse (when given)
  // and built outlive this rebuild, unchanged but for built's rows and indexes, which it writes
  // until finish().
  StateRebuild(ChunkPlanner& planner, const std::vector<CollectionInfo>& collections,
               const LatestRows& latest, const IndexState* reuse, CompactedState& built);
  StateRebuild(const StateRebuild&) = delete;
  StateRebuild& operator=(const StateRebuild&) = delete;
  // Stops the planner (a rebuild waiting for a chunk that is never planned would never end)
  // and joins the thread.
  ~StateRebuild();

  // Whether the rebuild refused a row numbered below rows, or gave up on reuse before it.
  // Acquire, pairing with the release where the row is published: the caller then stops the
  // image and calls finish, which joins before it reads the failure itself.
  bool failed_before(std::uint64_t rows) const {
    return failed_row_.load(std::memory_order_acquire) < rows;
  }

  // Waits for the rows numbered below rows to be rebuilt (the rest may be left undone); the
  // error of the first of them the rebuild refused, if any. Rethrows what the thread threw.
  // REQUIRES: every chunk holding a row below rows was made, or the planner is stopped.
  Status finish(std::uint64_t rows) QUARN_EXCLUDES(limit_mutex_);
  // After finish: whether reuse was given and every row's entries, and nothing else, are its
  // own, so that reuse serves as the image's indexes (built's stay empty). False also when the
  // rebuild gave up on reuse, which then decided nothing.
  bool reused() const { return reused_; }
  // After finish: whether reuse was given and the rebuild gave up on it, or did not get to
  // check all of it.
  bool gave_up_reuse() const { return reuse_ != nullptr && !reused_; }

 private:
  // One index: its entries in reuse, and those of the rows so far.
  struct IndexTally {
    std::uint32_t collection_id;
    std::string name;
    IndexKind kind;
    std::uint64_t hash;  // its index_hash
    std::uint64_t held = 0;
    std::uint64_t planned = 0;
  };

  // The table being built for one collection: shared with the source while every row so far
  // (same of them) planned to its stored self, else copied row by row.
  struct Table {
    std::size_t collection = SIZE_MAX;  // its place in collections; SIZE_MAX before the first
    std::uint32_t id = 0;
    std::size_t same = 0;
    bool copying = false;
  };

  void run(const std::vector<CollectionInfo>& collections, const LatestRows& latest,
           CompactedState& built);
  // Ends table (sharing the source's where nothing was copied) and starts the one of collection.
  void start_table(Table& table, std::size_t collection,
                   const std::vector<CollectionInfo>& collections, const LatestRows& latest,
                   CompactedState& built);
  void end_table(const Table& table, const LatestRows& latest, CompactedState& built);
  // Turns a shared table into a copied one, putting in the rows so far as they are stored.
  void start_copying(Table& table, const LatestRows& latest, CompactedState& built);
  // The rows of one chunk into table and, without reuse, their entries into built's indexes;
  // false at the first row a unique index refuses (failure_ then says which).
  bool rebuild_chunk(const ChunkRows& chunk, const PlannedChunk& plan, Table& table,
                     const LatestRows& latest, CompactedState& built);
  // Whether the rebuild is to go on to rows numbered from row on.
  bool wanted(std::uint64_t row) QUARN_EXCLUDES(limit_mutex_);
  // The tally of one index, made when it is new.
  IndexTally& tally(std::uint32_t collection_id, std::string_view name, IndexKind kind);
  // Counts and sums reuse's entries.
  void tally_reuse();
  // Counts a chunk's entries; false once an index has more of them than reuse holds.
  bool tally_chunk(std::uint32_t collection_id, const PlannedChunk& plan);

  ChunkPlanner& planner_;
  const IndexState* const reuse_;
  // The thread's own until it is joined: a row's index entries (room reused row after row), the
  // tallies, the sums of entry_hash over reuse's
  // entries and over the rows', and the outcome.
  std::vector<IndexEntryView> entries_;
  std::vector<IndexTally> tallies_;
  std::uint64_t held_hash_ = 0;
  std::uint64_t planned_hash_ = 0;
  bool gave_up_ = false;
  bool reused_ = false;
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
