// The state rebuild's thread: the planned chunks in order, each row's index entries checked
// against the unique keys and applied, its row shared, copied or put as planned.
#include "db/compact/rebuild.h"

#include <algorithm>

#include "db/insert_planner.h"

namespace quarn::compact_detail {
namespace {

// Room in the rebuilt table for the rows it will copy, so that it is not copied as it grows.
void reserve_table(std::uint32_t id, const LatestRows& latest, CompactedState& built) {
  built.latest.reserve(id, latest.bytes_of(id), latest.size_of(id));
}

}  // namespace

StateRebuild::StateRebuild(ChunkPlanner& planner, const std::vector<CollectionInfo>& collections,
                           const LatestRows& latest, const IndexState* reuse, CompactedState& built)
    : planner_(planner), reuse_(reuse) {
  // A thread not to be had fails the compaction with the std::system_error.
  workers_.start([this, &collections, &latest, &built] {
    try {
      run(collections, latest, built);
    } catch (...) {
      thrown_ = std::current_exception();
      // Its chunks are no longer read: planning more would wait for them for good.
      planner_.stop();
    }
  });
}

StateRebuild::~StateRebuild() {
  planner_.stop();
  workers_.join();
}

Status StateRebuild::finish(std::uint64_t rows) {
  {
    const MutexLock lock(limit_mutex_);
    limit_ = std::min(limit_, rows);
  }
  workers_.join();
  if (thrown_) std::rethrow_exception(thrown_);
  if (failure_ && failure_->row < rows) return std::move(failure_->error);
  return ok_status();
}

bool StateRebuild::wanted(std::uint64_t row) {
  const MutexLock lock(limit_mutex_);
  return row < limit_;
}

StateRebuild::IndexTally& StateRebuild::tally(std::uint32_t collection_id, std::string_view name,
                                              IndexKind kind) {
  // A few indexes, met in long runs of one: the last one found is tried first.
  if (!tallies_.empty()) {
    IndexTally& last = tallies_.back();
    if (last.collection_id == collection_id && last.kind == kind && last.name == name) return last;
  }
  for (IndexTally& t : tallies_) {
    if (t.collection_id == collection_id && t.kind == kind && t.name == name) {
      std::swap(t, tallies_.back());
      return tallies_.back();
    }
  }
  return tallies_.emplace_back(
      IndexTally{collection_id, std::string(name), kind, index_hash(collection_id, name, kind)});
}

void StateRebuild::tally_reuse() {
  reuse_->for_each_entry([&](std::uint32_t collection_id, std::string_view name, IndexKind kind,
                             ByteSpan key, ByteSpan pk) {
    IndexTally& t = tally(collection_id, name, kind);
    ++t.held;
    held_hash_ += entry_hash(t.hash, key, pk);
  });
}

bool StateRebuild::tally_chunk(std::uint32_t collection_id, const PlannedChunk& plan) {
  for (const PlannedChunk::Entry& e : plan.entries) {
    IndexTally& t = tally(collection_id, e.index_name, e.kind);
    if (++t.planned > t.held) return false;
  }
  planned_hash_ += plan.entries_hash;
  return true;
}

void StateRebuild::start_table(Table& table, std::size_t collection,
                               const std::vector<CollectionInfo>& collections,
                               const LatestRows& latest, CompactedState& built) {
  end_table(table, latest, built);
  table.collection = collection;
  table.id = collections[collection].collection_id;
  table.same = 0;
  // An overlay's rows are a transaction's: its table is never shared.
  table.copying = latest.is_overlay();
  if (table.copying) reserve_table(table.id, latest, built);
}

void StateRebuild::end_table(const Table& table, const LatestRows& latest, CompactedState& built) {
  if (table.collection != SIZE_MAX && !table.copying && table.same != 0) {
    built.latest.share_collection(table.id, latest);
    built.shared_bytes += latest.bytes_of(table.id);
  }
}

void StateRebuild::start_copying(Table& table, const LatestRows& latest, CompactedState& built) {
  // The rows before this one were their stored selves: they go in as such.
  table.copying = true;
  reserve_table(table.id, latest, built);
  std::size_t put = 0;
  for (const auto earlier : latest.rows_of(table.id)) {
    if (put++ == table.same) break;
    built.latest.put_image(table.id, earlier.pk, earlier.row.image());
  }
}

bool StateRebuild::rebuild_chunk(const ChunkRows& chunk, const PlannedChunk& plan, Table& table,
                                 const LatestRows& latest, CompactedState& built) {
  // Without reuse, the entries are checked and applied row by row; with it, tallied by chunk.
  const bool indexing = reuse_ == nullptr;
  const ByteSpan keys(plan.keys);
  std::size_t entry_at = 0;
  auto stored = chunk.first;
  for (std::size_t i = 0; i < plan.rows.size(); ++i, ++stored) {
    const std::uint64_t row = chunk.first_row + i;
    const PlannedChunk::Row& planned = plan.rows[i];
    const ByteSpan pk = keys.subspan(planned.pk_at, planned.pk_size);
    entries_.clear();
    for (; indexing && entry_at < planned.entries_end; ++entry_at) {
      const PlannedChunk::Entry& e = plan.entries[entry_at];
      entries_.push_back(IndexEntryView{e.index_name, keys.subspan(e.key_at, e.key_size), pk,
                                        table.id, e.kind, e.op});
    }
    if (Status unique = check_unique_insertions(built.indexes, table.id, entries_); !unique.ok()) {
      failure_ = RowFailure{row, std::move(unique).error()};
      // Release: failed_before's caller only stops at this row, and reads failure_ itself
      // after the join.
      failed_row_.store(row, std::memory_order_release);
      return false;
    }
    if (!table.copying && planned.rebuilt) start_copying(table, latest, built);
    if (!table.copying) {
      ++table.same;
    } else if (planned.rebuilt) {
      const PlannedChunk::Rebuilt& r = *planned.rebuilt;
      const ByteSpan bytes(plan.rebuilt);
      built.latest.put_image(table.id, bytes.subspan(r.pk_at, r.pk_size),
                             bytes.subspan(r.image_at, r.image_size));
    } else {
      built.latest.put_image(table.id, (*stored).pk, (*stored).row.image());
    }
    for (const IndexEntryView& index_entry : entries_) {
      const Status applied = built.indexes.apply(index_entry);
      QUARN_CHECK(applied.ok(), "checked index entry refused");
    }
  }
  return true;
}

// The rows of the chunks, in order, until the limit; after a refused row the chunks are still
// read and released, so that the image goes on being planned up to where it fails.
void StateRebuild::run(const std::vector<CollectionInfo>& collections, const LatestRows& latest,
                       CompactedState& built) {
  if (reuse_ != nullptr) tally_reuse();
  Table table;
  const std::vector<ChunkRows>& chunks = planner_.chunks();
  for (std::size_t c = 0; c < chunks.size(); ++c) {
    if (!wanted(chunks[c].first_row)) return;
    const PlannedChunk* plan = planner_.wait(c);
    if (plan == nullptr) return;
    if (chunks[c].collection != table.collection) {
      start_table(table, chunks[c].collection, collections, latest, built);
    }
    if (reuse_ != nullptr && !gave_up_ && !tally_chunk(table.id, *plan)) {
      // The image stops here, to be made again without reuse.
      gave_up_ = true;
      failed_row_.store(chunks[c].first_row, std::memory_order_release);
    }
    if (!failure_ && !gave_up_) rebuild_chunk(chunks[c], *plan, table, latest, built);
    planner_.release(c);
  }
  if (failure_ || gave_up_) return;
  end_table(table, latest, built);
  if (reuse_ != nullptr) {
    // Every row was read: reuse's entries are the rows' if no index holds more than they gave.
    reused_ = held_hash_ == planned_hash_ &&
              std::all_of(tallies_.begin(), tallies_.end(),
                          [](const IndexTally& t) { return t.held == t.planned; });
  }
}

}  // namespace quarn::compact_detail
