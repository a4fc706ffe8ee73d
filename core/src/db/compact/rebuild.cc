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

// The rows of the chunks, in order, until the limit; after a refused row the chunks are still
// read and released, so that the image goes on being planned up to where it fails.
void StateRebuild::run(const std::vector<CollectionInfo>& collections, const LatestRows& latest,
                       CompactedState& built) {
  const bool may_share = !latest.is_overlay();
  // Without reuse, the entries are checked and applied row by row; with it, tallied by chunk.
  const bool indexing = reuse_ == nullptr;
  if (!indexing) tally_reuse();
  std::vector<IndexEntryView> entries;
  std::size_t collection = SIZE_MAX;
  std::uint32_t id = 0;
  // Rows so far of the collection that planned to their stored selves, while its table may
  // still be shared.
  std::size_t same = 0;
  bool copying = false;
  auto end_collection = [&] {
    if (collection != SIZE_MAX && !copying && same != 0) {
      built.latest.share_collection(id, latest);
      built.shared_bytes += latest.bytes_of(id);
    }
  };
  const std::vector<ChunkRows>& chunks = planner_.chunks();
  for (std::size_t c = 0; c < chunks.size(); ++c) {
    if (!wanted(chunks[c].first_row)) return;
    const PlannedChunk* plan = planner_.wait(c);
    if (plan == nullptr) return;
    if (chunks[c].collection != collection) {
      end_collection();
      collection = chunks[c].collection;
      id = collections[collection].collection_id;
      same = 0;
      copying = !may_share;
      if (copying) reserve_table(id, latest, built);
    }
    if (!indexing && !gave_up_ && !tally_chunk(id, *plan)) {
      // The image stops here, to be made again without reuse.
      gave_up_ = true;
      failed_row_.store(chunks[c].first_row, std::memory_order_release);
    }
    if (!failure_ && !gave_up_) {
      std::size_t entry_at = 0;
      auto stored = chunks[c].first;
      for (std::size_t i = 0; i < plan->rows.size(); ++i, ++stored) {
        const std::uint64_t row = chunks[c].first_row + i;
        const PlannedChunk::Row& planned = plan->rows[i];
        const ByteSpan keys(plan->keys);
        const ByteSpan pk = keys.subspan(planned.pk_at, planned.pk_size);
        entries.clear();
        for (; indexing && entry_at < planned.entries_end; ++entry_at) {
          const PlannedChunk::Entry& e = plan->entries[entry_at];
          entries.push_back(IndexEntryView{e.index_name, keys.subspan(e.key_at, e.key_size), pk, id,
                                           e.kind, e.op});
        }
        if (Status unique = check_unique_insertions(built.indexes, id, entries); !unique.ok()) {
          failure_ = RowFailure{row, std::move(unique).error()};
          // Release: failed_before's caller only stops at this row, and reads failure_ itself
          // after the join.
          failed_row_.store(row, std::memory_order_release);
          break;
        }
        if (!copying && planned.rebuilt) {
          // The rows before this one were their stored selves: they go in as such.
          copying = true;
          reserve_table(id, latest, built);
          std::size_t put = 0;
          for (const auto earlier : latest.rows_of(id)) {
            if (put++ == same) break;
            built.latest.put_image(id, earlier.pk, earlier.row.image());
          }
        }
        if (copying) {
          if (planned.rebuilt) {
            const PlannedChunk::Rebuilt& r = *planned.rebuilt;
            const ByteSpan bytes(plan->rebuilt);
            built.latest.put_image(id, bytes.subspan(r.pk_at, r.pk_size),
                                   bytes.subspan(r.image_at, r.image_size));
          } else {
            built.latest.put_image(id, (*stored).pk, (*stored).row.image());
          }
        } else {
          ++same;
        }
        for (const IndexEntryView& index_entry : entries) {
          const Status applied = built.indexes.apply(index_entry);
          QUARN_CHECK(applied.ok(), "checked index entry refused");
        }
      }
    }
    planner_.release(c);
  }
  if (failure_ || gave_up_) return;
  end_collection();
  if (!indexing) {
    // Every row was read: reuse's entries are the rows' if no index holds more than they gave.
    reused_ = held_hash_ == planned_hash_ &&
              std::all_of(tallies_.begin(), tallies_.end(),
                          [](const IndexTally& t) { return t.held == t.planned; });
  }
}

}  // namespace quarn::compact_detail
