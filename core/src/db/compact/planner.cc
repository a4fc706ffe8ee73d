// The planning pool's workers: each takes the next chunk, waits for its slot to be free, plans
// its rows with an insert planner of the chunk's collection, and hands the slot to the readers.
#include "db/compact/planner.h"

#include <algorithm>
#include <array>
#include <bit>
#include <functional>
#include <span>

#include "db/compact/image.h"
#include "tagged_slots.h"

namespace quarn::compact_detail {
namespace {

void append(Bytes& out, ByteSpan bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// MurmurHash3's finaliser: every bit of the result depends on every bit of x.
std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

}  // namespace

std::uint64_t index_hash(std::uint32_t collection_id, std::string_view index_name, IndexKind kind) {
  return mix(std::hash<std::string_view>{}(index_name) ^ (std::uint64_t{collection_id} << 8) ^
             static_cast<std::uint64_t>(kind));
}

std::uint64_t entry_hash(std::uint64_t index, ByteSpan key, ByteSpan pk) {
  // The key and primary key by the process's keyed hash, so that no set of entries can be made
  // to sum like another.
  return mix(TaggedSlots::mixed_hash_of(key) ^ std::rotl(TaggedSlots::mixed_hash_of(pk), 29) ^
             index);
}

void PlannedChunk::clear() {
  framed.clear();
  keys.clear();
  rebuilt.clear();
  entries.clear();
  entries_hash = 0;
  rows.clear();
  failure.reset();
  thrown = nullptr;
}

ChunkPlanner::ChunkPlanner(const Catalog& catalog, const std::vector<CollectionInfo>& collections,
                           const LatestRows& latest, std::uint64_t first_txn_id)
    : catalog_(catalog), collections_(collections), first_txn_id_(first_txn_id) {
  std::uint64_t row = 0;
  for (std::size_t c = 0; c < collections.size(); ++c) {
    std::size_t in_chunk = 0;
    for (auto it = latest.rows_of(collections[c].collection_id).begin(),
              last = latest.rows_of(collections[c].collection_id).end();
         it != last; ++it) {
      if (in_chunk == 0) chunks_.push_back(ChunkRows{c, it, 0, row});
      ++chunks_.back().rows;
      ++row;
      if (++in_chunk == kRowsPerChunk) in_chunk = 0;
    }
  }
  rows_ = row;
  // A thread not to be had fails the compaction with the std::system_error.
  for (std::size_t i = 0; i < std::min(kWorkers, chunks_.size()); ++i) {
    workers_.start([this] { work(); });
  }
}

const PlannedChunk* ChunkPlanner::wait(std::size_t c) {
  const std::size_t slot = c % kSlots;
  const MutexLock lock(mutex_);
  while (handed_[slot].made <= c / kSlots && !workers_.stop_requested()) made_.wait(mutex_);
  return handed_[slot].made > c / kSlots ? &plans_[slot] : nullptr;
}

void ChunkPlanner::release(std::size_t c) {
  {
    const MutexLock lock(mutex_);
    ++handed_[c % kSlots].released;
  }
  released_.notify_all();
}

void ChunkPlanner::wake() {
  // The flag is set before the mutex is taken here, so a wait that checked it under the mutex
  // and found it clear is already waiting, and is woken.
  { const MutexLock lock(mutex_); }
  made_.notify_all();
  released_.notify_all();
}

void ChunkPlanner::work() {
  // A planner per collection, kept while the chunks it takes stay in one.
  std::optional<InsertPlanner> planner;
  std::size_t planned_for = SIZE_MAX;
  std::vector<SegmentView> views;
  for (;;) {
    // Relaxed: the counter only hands out chunk numbers, each once; what a chunk's slot holds
    // is passed on under mutex_.
    const std::size_t c = next_.fetch_add(1, std::memory_order_relaxed);
    if (c >= chunks_.size()) return;
    {
      const MutexLock lock(mutex_);
      while (handed_[c % kSlots].released < kReaders * (c / kSlots) && !workers_.stop_requested()) {
        released_.wait(mutex_);
      }
      if (workers_.stop_requested()) return;
    }
    PlannedChunk& plan = plans_[c % kSlots];
    plan.clear();
    const ChunkRows& rows = chunks_[c];
    try {
      if (planned_for != rows.collection) {
        planner.reset();
        planned_for = rows.collection;
      }
      plan_chunk(rows, planner, views, plan);
    } catch (...) {
      plan.thrown = std::current_exception();
    }
    {
      const MutexLock lock(mutex_);
      ++handed_[c % kSlots].made;
    }
    made_.notify_all();
  }
}

void ChunkPlanner::plan_chunk(const ChunkRows& rows, std::optional<InsertPlanner>& planner,
                              std::vector<SegmentView>& views, PlannedChunk& plan) {
  const std::uint32_t id = collections_[rows.collection].collection_id;
  // The index last hashed: a row's entries name the definition's few indexes, by pointer.
  std::string_view hashed_name;
  IndexKind hashed_kind = IndexKind::Unique;
  std::uint64_t hashed_index = 0;
  auto it = rows.first;
  for (std::size_t i = 0; i < rows.rows; ++i, ++it) {
    const std::uint64_t row = rows.first_row + i;
    const auto entry = *it;
    // Made at a collection's first row: an insert meets the definition's errors only with a
    // row, and every worker meets them at the same one.
    if (!planner) {
      Result<InsertPlanner> made =
          InsertPlanner::make(catalog_, id, InsertPlanner::RepeatedNames::KeepValue);
      if (!made.ok()) {
        plan.failure = RowFailure{row, std::move(made).error()};
        return;
      }
      planner.emplace(std::move(made).value());
    }
    // Planned under the current definition, as an insert into the new database would be.
    if (Status planned = planner->plan(entry.row); !planned.ok()) {
      plan.failure = RowFailure{row, std::move(planned).error()};
      return;
    }
    // The insert's commit, with the id it has in the image.
    const std::array both{SegmentView{SegmentType::Index, planner->index_payload()},
                          SegmentView{SegmentType::Record, planner->payload()}};
    CompactedImage::encode_framed_txn(
        first_txn_id_ + row,
        planner->index_entries().empty() ? std::span(both).subspan(1) : std::span(both), views,
        plan.framed);
    PlannedChunk::Row planned_row{plan.framed.size(), 0, plan.keys.size(), planner->pk_key().size(),
                                  std::nullopt};
    append(plan.keys, planner->pk_key());
    for (const IndexEntryView& index_entry : planner->index_entries()) {
      plan.entries.push_back(PlannedChunk::Entry{index_entry.index_name, index_entry.kind,
                                                 index_entry.op, plan.keys.size(),
                                                 index_entry.key.size()});
      append(plan.keys, index_entry.key);
      if (index_entry.index_name.data() != hashed_name.data() || index_entry.kind != hashed_kind) {
        hashed_name = index_entry.index_name;
        hashed_kind = index_entry.kind;
        hashed_index = index_hash(id, hashed_name, hashed_kind);
      }
      plan.entries_hash += entry_hash(hashed_index, index_entry.key, planner->pk_key());
    }
    planned_row.entries_end = plan.entries.size();
    // A row kept as it is planned to its own image, which need not be measured to tell.
    const bool same_image = planner->row().views_same_image(entry.row) ||
                            ByteSpanEq{}(planner->image(), entry.row.image());
    if (!same_image || !ByteSpanEq{}(planner->pk_key(), entry.pk)) {
      PlannedChunk::Rebuilt rebuilt{plan.rebuilt.size(), planner->pk_key().size(), 0,
                                    planner->image().size()};
      append(plan.rebuilt, planner->pk_key());
      rebuilt.image_at = plan.rebuilt.size();
      append(plan.rebuilt, planner->image());
      planned_row.rebuilt = rebuilt;
    }
    plan.rows.push_back(planned_row);
  }
}

}  // namespace quarn::compact_detail
