// The one-pass open of a clean file. The walk (the calling thread) reads the file a step ahead of
// itself into a ring and checks each segment as recovery does; two lanes follow it, applying
// what it has checked: one the index segments, the other the catalog and record segments, as the
// ordinary replay's lanes do. The walk reads over what both lanes are past, so the ring, not the
// file, is what the open holds of the bytes. Anything the ordinary open would treat otherwise than
// a clean log (a torn or unfinished tail, an abort, a checkpoint, any error) abandons the pass, and
// the ordinary open decides; so this pass needs to be right only where it succeeds.
#include "db/replay_pipeline.h"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "checksum.h"
#include "db/memory.h"
#include "db/recover_impl.h"
#include "db/replay_impl.h"
#include "db/workers.h"
#include "file_format.h"
#include "segments/header.h"
#include "segments/reader_impl.h"
#include "storage.h"
#include "superblock.h"
#include "txn.h"

namespace quarn {
namespace {

// The walk reads the file at most this much at a time, ahead of itself.
constexpr std::uint64_t kReadStep = std::uint64_t{256} << 10;
// It tells the lanes how far it has checked each time it got about this much further, and a
// lane tells the walk (which may wait for room in the ring) each time it crossed a multiple of
// this much.
constexpr std::uint64_t kPublishStep = std::uint64_t{256} << 10;

// Values of Pass::checked past any offset.
constexpr std::uint64_t kWalkDone = UINT64_MAX;
constexpr std::uint64_t kWalkAbandoned = UINT64_MAX - 1;

// What the walk and the lanes share. The walk alone stores checked and end, lane i alone at[i];
// a lane whose application failed asks the lanes to stop, which the walk looks at.
struct Pass {
  explicit Pass(RingBytes& bytes) : ring(bytes) {}

  RingBytes& ring;
  // How far the walk checked the log: every segment below is complete, checksummed and framed.
  // kWalkDone once the whole log is, its end then in `end`; kWalkAbandoned when the log is not
  // a clean one.
  LanePosition checked;
  std::uint64_t end = 0;  // written before checked becomes kWalkDone
  // Where each lane is: the offset of the segment it looks at next, below which it needs no
  // byte of the ring; UINT64_MAX once it stopped.
  LanePosition at[2];
  // Last: the lanes are joined before what they use goes.
  Workers lanes;

  // Waits until both lanes are at offset or past it; false when a lane failed.
  bool wait_for_lanes(std::uint64_t offset) {
    for (const LanePosition& lane : at) {
      lane.wait_until([offset](std::uint64_t seen) { return seen >= offset; });
    }
    return !lanes.stop_requested();
  }
};

// A lane takes up to this many segments at a time and looks over them before applying them
// (look_ahead), so that the memory their application reads is on its way while the ones before
// are applied: the tables a replay fills are too large for the cache, and a lane otherwise waits
// for memory at every key.
constexpr std::size_t kBatch = 16;
// And it asks for the ring's bytes about this far ahead of the batch it gathers: the walk wrote
// them from another core, so the lane would otherwise wait for them at every segment's header.
constexpr std::uint64_t kRingAhead = 4096;

// One segment of a lane's batch: a data segment's type and payload, or a marker's type.
struct LaneSegment {
  SegmentType type;
  ByteSpan payload;
};

// One lane: apply(i, segment) for every data segment below what the walk checked, in log order,
// until the walk is done or abandoned, after look_ahead over the batch the segment is item i of.
// False when an application failed or threw; the lane then stops, asks the others to, and its
// state is not used.
template <class Lane>
bool follow(Pass& pass, int lane, Lane& apply) {
  std::uint64_t pos = kDataStart;
  std::uint64_t limit = kDataStart;
  std::array<LaneSegment, kBatch> batch;
  std::array<std::uint64_t, kBatch> ends;
  // The ring's bytes are asked for below this offset.
  std::uint64_t fetched = pos;
  bool ok = true;
  try {
    for (;;) {
      if (pos >= limit) {
        // The walk may be waiting for this lane to make room.
        pass.at[lane].publish(pos);
        const std::uint64_t checked = pass.checked.wait_until([pos](std::uint64_t seen) {
          return seen == kWalkDone || seen == kWalkAbandoned || seen > pos;
        });
        if (checked == kWalkAbandoned) break;
        limit = checked == kWalkDone ? pass.end : checked;
        if (pos >= limit) break;
      }
      // The walk checked these headers, and each segment lies whole in the ring from its start.
      std::size_t count = 0;
      for (std::uint64_t at = pos; count < kBatch && at < limit; ++count) {
        const std::uint8_t* bytes = pass.ring.at(at);
        const ByteSpan header(bytes, kSegmentHeaderSize);
        const auto type = static_cast<SegmentType>(load_le(header, kSegmentTypeAt, 2));
        const std::uint64_t payload_len = load_le(header, kSegmentPayloadLenAt, 8);
        batch[count] = LaneSegment{
            type, ByteSpan(bytes + kSegmentHeaderSize, static_cast<std::size_t>(payload_len))};
        at += kSegmentHeaderSize + payload_len;
        ends[count] = at;
      }
      // What the batch holds is read now anyway; the bytes past it, up to what is checked, are
      // asked for.
      const std::uint64_t wanted = std::min(ends[count - 1] + kRingAhead, limit);
      fetched = std::max(fetched, ends[count - 1]);
      if (fetched < wanted) {
        // The ring maps its bytes twice, so those from fetched on lie in one run.
        const std::uint8_t* bytes = pass.ring.at(fetched);
        for (std::uint64_t at = 0; at < wanted - fetched; at += 64) __builtin_prefetch(bytes + at);
        fetched = wanted;
      }
      apply.look_ahead(std::span<const LaneSegment>(batch.data(), count));
      for (std::size_t i = 0; i < count; ++i) {
        if (is_data_segment(batch[i].type) && !apply(i, batch[i]).ok()) {
          ok = false;
          break;
        }
        const std::uint64_t next = ends[i];
        if (next / kPublishStep != pos / kPublishStep) {
          pass.at[lane].publish(next);
        } else {
          pass.at[lane].store(next);
        }
        pos = next;
      }
      if (!ok) break;
    }
  } catch (...) {
    // The ordinary open meets the same fault where it applies the same segment.
    ok = false;
  }
  if (!ok) pass.lanes.request_stop();
  pass.at[lane].publish(UINT64_MAX);
  return ok;
}

// The walk: reads the file ahead of itself into the ring and checks each segment as recovery
// does, telling the lanes how far it got. False as soon as the log is not a clean one, a segment
// does not fit in the ring, the file does not read, or a lane failed.
bool walk(FileStore& store, Pass& pass, std::uint64_t len) {
  RawFileStore& file = store.paged().inner();
  const std::uint64_t ring = pass.ring.size();
  std::uint64_t filled = 0;
  std::uint64_t pos = 0;  // the walk needs no byte below
  std::uint64_t published = kDataStart;
  // Reads on until need, over only what both lanes are past: a lane still reads what lies
  // below the walk.
  auto fill_to = [&](std::uint64_t need) {
    if (need - pos > ring) return false;
    while (filled < need) {
      const std::uint64_t step = std::min({kReadStep, len - filled, pos + ring - filled});
      if (filled + step > ring) {
        // The lanes wait for no more than what is checked; what is below pos is.
        if (pos > published) {
          pass.checked.publish(pos);
          published = pos;
        }
        if (!pass.wait_for_lanes(filled + step - ring)) return false;
      }
      if (!file.read_exact_at(filled, {pass.ring.at(filled), static_cast<std::size_t>(step)})
               .ok()) {
        return false;
      }
      filled += step;
    }
    return true;
  };
  if (!fill_to(kDataStart)) return false;
  const ByteSpan fixed(pass.ring.at(0), kDataStart);
  const Result<SelectedSuperblock> selected = select_superblock(
      decode_superblock_slots(fixed.subspan(kSuperblockSlotAOffset, kSuperblockSize),
                              fixed.subspan(kSuperblockSlotBOffset, kSuperblockSize)));
  if (!selected.ok()) return false;
  const Superblock& superblock = selected.value().superblock;
  if (superblock.checkpoint_offset != 0 && superblock.checkpoint_len != 0) return false;

  // The segment check of every walk, over the ring: any problem abandons the pass, so what the
  // error is does not matter, and a fill that fails is one more.
  auto header_bytes = [&](std::uint64_t at) -> Result<ByteSpan> {
    if (!fill_to(at + kSegmentHeaderSize)) return IoError{};
    return ByteSpan(pass.ring.at(at), kSegmentHeaderSize);
  };
  auto payload_crc = [&](std::uint64_t at, std::uint64_t size) -> Result<std::uint32_t> {
    if (!fill_to(at + size)) return IoError{};
    return crc32c(ByteSpan(pass.ring.at(at), static_cast<std::size_t>(size)));
  };
  TxnFraming framing(recover_detail::kRecoveryFraming);
  pos = kDataStart;
  while (pos < len) {
    // A lane's failure is seen here a segment or so late at worst, and for sure where the walk
    // waits for the lanes.
    if (pass.lanes.stop_requested()) return false;
    const Result<reader_detail::SegmentStep> step =
        reader_detail::check_segment(pos, len, header_bytes, payload_crc);
    if (!step.ok() || step.value().torn != reader_detail::SegmentStep::Torn::No) return false;
    const SegmentType type = step.value().header.segment_type;
    if (is_txn_marker(type)) {
      if (type == SegmentType::TxnAbort) return false;
      const ByteSpan payload(pass.ring.at(pos) + kSegmentHeaderSize,
                             static_cast<std::size_t>(step.value().header.payload_len));
      const Result<std::uint64_t> txn_id = decode_txn_payload_v0(payload);
      if (!txn_id.ok() || !framing.step(type, txn_id.value()).ok()) return false;
    }
    pos = step.value().end;
    if (pos - published >= kPublishStep) {
      pass.checked.publish(pos);
      published = pos;
    }
  }
  // A transaction left open is cut off by recovery.
  if (framing.open()) return false;
  pass.end = pos;
  pass.checked.publish(kWalkDone);
  return true;
}

// What a lane needs of the state, and the lane's outcome.
struct RowLane {
  Catalog& catalog;
  LatestRows& latest;
  RecordPlans plans;
  bool ok = false;
  // Of the batch's records looked ahead at: the table and the key's hash.
  std::array<std::pair<const RowTable*, std::uint64_t>, kBatch> ahead;

  // Asks for the slots, then the entries, the batch's records will probe, up to its first
  // catalog segment: a plan resolved past one would be of the catalog before it.
  void look_ahead(std::span<const LaneSegment> batch) {
    std::size_t count = 0;
    for (const LaneSegment& segment : batch) {
      if (segment.type == SegmentType::Catalog) break;
      if (segment.type != SegmentType::Record) continue;
      const ByteSpan payload = segment.payload;
      if (payload.size() < kRecordCollectionIdAt + 4) continue;
      const auto collection_id =
          static_cast<std::uint32_t>(load_le(payload, kRecordCollectionIdAt, 4));
      const Result<const RecordPlans::Collection*>& resolved =
          plans.resolve(catalog, collection_id);
      if (!resolved.ok() || resolved.value() == nullptr || !resolved.value()->plan) continue;
      const RowTable* table = latest.table_of(collection_id);
      if (table == nullptr || !table->worth_prefetching()) continue;
      const std::optional<ByteSpan> key = resolved.value()->plan->key_of(payload);
      if (!key) continue;
      ahead[count++] = {table, table->prefetch_slot(*key)};
    }
    for (std::size_t i = 0; i < count; ++i) ahead[i].first->prefetch_entry(ahead[i].second);
  }
  Status operator()(std::size_t, const LaneSegment& segment) {
    if (segment.type == SegmentType::Index) return ok_status();
    return replay_detail::apply_row_segment(segment.type, segment.payload, catalog, latest, plans);
  }
};
struct IndexLane {
  IndexState& indexes;
  bool ok = false;
  // The entries of the batch's index segments, decoded as it is looked ahead at, each segment's
  // in its own storage; a segment that does not decode is decoded again where it is applied,
  // for its error.
  std::array<std::vector<IndexEntryView>, kBatch> storage;
  std::array<std::optional<std::span<const IndexEntryView>>, kBatch> decoded;
  std::vector<IndexEntryView> ahead;

  void look_ahead(std::span<const LaneSegment> batch) {
    ahead.clear();
    for (std::size_t i = 0; i < batch.size(); ++i) {
      decoded[i].reset();
      if (batch[i].type != SegmentType::Index) continue;
      Result<std::span<const IndexEntryView>> entries =
          decode_index_payload_views(batch[i].payload, storage[i]);
      if (!entries.ok()) continue;
      decoded[i] = entries.value();
      ahead.insert(ahead.end(), entries.value().begin(), entries.value().end());
    }
    indexes.prefetch(ahead);
  }
  Status operator()(std::size_t i, const LaneSegment& segment) {
    if (segment.type != SegmentType::Index) return ok_status();
    if (!decoded[i]) {
      return replay_detail::apply_index_segment(segment.payload, indexes, storage[i]);
    }
    for (const IndexEntryView& entry : *decoded[i]) QUARN_TRY(indexes.apply(entry));
    return ok_status();
  }
};

std::optional<ReplayedState> replay_in_one_pass(FileStore& store, std::uint64_t len,
                                                std::size_t ring_bytes) {
  std::optional<RingBytes> ring =
      RingBytes::make(static_cast<std::size_t>(std::min<std::uint64_t>(len, ring_bytes)));
  if (!ring) return std::nullopt;
  ReplayedState state;
  RowLane rows{state.catalog, state.latest, {}, false, {}};
  IndexLane indexes{state.indexes, false, {}, {}, {}};
  bool clean = false;
  {
    Pass pass(*ring);
    // Whatever ends the walk, the lanes are told before they are joined.
    struct Abandon {
      Pass& pass;
      const bool& clean;
      ~Abandon() {
        if (!clean) pass.checked.publish(kWalkAbandoned);
      }
    } abandon{pass, clean};
    if (!pass.lanes.try_start([&pass, &rows] { rows.ok = follow(pass, 0, rows); }) ||
        !pass.lanes.try_start([&pass, &indexes] { indexes.ok = follow(pass, 1, indexes); })) {
      return std::nullopt;  // no thread to be had
    }
    clean = walk(store, pass, len);
    // A clean walk's lanes apply what is left; any other end stops them first.
    if (clean) pass.lanes.join();
  }
  if (!clean || !rows.ok || !indexes.ok) return std::nullopt;
  return state;
}

}  // namespace

std::optional<ReplayedState> replay_clean_file(FileStore& store, std::uint64_t len,
                                               std::size_t ring_bytes) {
  if (len < kDataStart) return std::nullopt;
  std::optional<ReplayedState> state = replay_in_one_pass(store, len, ring_bytes);
  // What the lanes freed as they went (and the state, when it is not used) goes back to the
  // system, not only to the allocator's free lists.
  release_freed_memory(len);
  return state;
}

}  // namespace quarn
