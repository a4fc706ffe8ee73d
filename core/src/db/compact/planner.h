// Compaction's planning pool: the live rows planned under the current definitions a chunk at a
// time on worker threads, ahead of the two readers that take every chunk in order, the image
// and the state rebuild.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string_view>
#include <vector>

#include "bytes.h"
#include "catalog/state.h"
#include "db/insert_planner.h"
#include "db/state/latest_rows.h"
#include "db/workers.h"
#include "error.h"
#include "index.h"
#include "mutex.h"
#include "segments/writer.h"

namespace quarn::compact_detail {

// The live rows are numbered in the order the image holds them, collection after collection.
// Where planning or rebuilding refused a row: its number, and why.
struct RowFailure {
  std::uint64_t row;
  DbError error;
};

// A number for one index entry, keyed anew in each process, whose sums over two sets of entries
// differ where the sets do, but for a chance of about one in 2^64. index is the index_hash of
// the entry's index.
std::uint64_t entry_hash(std::uint64_t index, ByteSpan key, ByteSpan pk);
// The number of an index, for entry_hash.
std::uint64_t index_hash(std::uint32_t collection_id, std::string_view index_name, IndexKind kind);

// Consecutive live rows of one collection, planned together.
struct ChunkRows {
  std::size_t collection;  // in the collections being compacted
  LatestRows::Iterator first;
  std::size_t rows;
  std::uint64_t first_row;
};

// What planning a chunk under the current definitions gave, row by row, for the image and for
// the rebuilt state; rows from a failure on are missing.
struct PlannedChunk {
  // An index entry, its bytes in keys.
  struct Entry {
    std::string_view index_name;
    IndexKind kind;
    IndexOp op;
    std::size_t key_at;
    std::size_t key_size;
  };
  // A row whose plan is not its stored self: its key and image in rebuilt.
  struct Rebuilt {
    std::size_t pk_at;
    std::size_t pk_size;
    std::size_t image_at;
    std::size_t image_size;
  };
  struct Row {
    std::size_t framed_end;  // its framed transaction ends here in framed
    std::size_t entries_end;
    std::size_t pk_at;  // its key in keys
    std::size_t pk_size;
    std::optional<Rebuilt> rebuilt;
  };

  void clear();

  // Each row's transaction as the log holds it (CompactedImage::encode_framed_txn), back to back.
  Bytes framed;
  Bytes keys;
  Bytes rebuilt;
  std::vector<Entry> entries;
  std::uint64_t entries_hash = 0;  // the sum of entry_hash over entries
  std::vector<Row> rows;
  std::optional<RowFailure> failure;
  std::exception_ptr thrown;  // what planning threw, to be thrown again where the chunk is read
};

// Plans the live rows a chunk at a time on worker threads, ahead of the two readers that take
// every chunk in order: the image (the data segments) and the state rebuild (the index entries
// and the rows whose plan differs from the stored row). A chunk's room is handed to a later
// chunk once both have read it, so that the buffers, once grown, are reused and the planning
// stays a bounded distance ahead.
class ChunkPlanner {
 public:
  static constexpr std::size_t kRowsPerChunk = 512;
  static constexpr std::size_t kWorkers = 2;
  static constexpr std::size_t kSlots = 2 * kWorkers + 2;
  static constexpr int kReaders = 2;

  // REQUIRES: catalog holds the current definitions; it, collections and latest stay unchanged
  // and outlive the planner. first_txn_id is the id of the first row's transaction.
  ChunkPlanner(const Catalog& catalog, const std::vector<CollectionInfo>& collections,
               const LatestRows& latest, std::uint64_t first_txn_id);
  ChunkPlanner(const ChunkPlanner&) = delete;
  ChunkPlanner& operator=(const ChunkPlanner&) = delete;
  // Stops the planning and joins the workers.
  ~ChunkPlanner() = default;

  const std::vector<ChunkRows>& chunks() const { return chunks_; }
  std::uint64_t rows() const { return rows_; }

  // The plan of chunk c once made; null when the planner stopped before making it. The plan
  // stays as it is until both readers released c.
  const PlannedChunk* wait(std::size_t c);
  // One reader is done with chunk c.
  void release(std::size_t c);
  // Ends the planning: every wait wakes, and workers end once the chunk in hand is planned. A
  // chunk made before stays readable.
  void stop() { workers_.request_stop(); }

 private:
  // How far a slot was handed on: the chunks planned into it, and the readers' releases of them.
  struct Handed {
    std::size_t made = 0;
    std::size_t released = 0;
  };

  void work();
  void plan_chunk(const ChunkRows& rows, std::optional<InsertPlanner>& planner,
                  std::vector<SegmentView>& views, PlannedChunk& plan);

  const Catalog& catalog_;
  const std::vector<CollectionInfo>& collections_;
  const std::uint64_t first_txn_id_;
  std::vector<ChunkRows> chunks_;
  std::uint64_t rows_ = 0;
  // Wakes every wait on made_ or released_ to look at the stop flag.
  void wake() QUARN_EXCLUDES(mutex_);

  // What the workers share: the next chunk a worker takes, and the slots, handed over under
  // mutex_ (each worker's planner and views are its own). Chunk c is planned into slot c % kSlots:
  // its plan is the worker's until made, then the readers' until both released it.
  std::atomic<std::size_t> next_{0};
  std::array<PlannedChunk, kSlots> plans_;
  Mutex mutex_;
  std::array<Handed, kSlots> handed_ QUARN_GUARDED_BY(mutex_);
  // Apart, so that a reader's release wakes only the workers and a worker's chunk only the
  // readers: on two processors every needless wake is a switch of threads.
  CondVar made_;      // the readers wait on it
  CondVar released_;  // the workers wait on it
  // Last: started once the members they use exist, and stopped and joined before those go (also
  // when a worker after the first cannot be started, and the constructor throws).
  Workers workers_{[this] { wake(); }};
};

}  // namespace quarn::compact_detail
