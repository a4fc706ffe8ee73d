// The one-pass open of a clean file: the file read into a ring, its log walked and checked, and
// its state rebuilt, all at once. Anything the ordinary open would treat otherwise than a clean
// log (a torn or unfinished tail, an abort, a checkpoint, any error) abandons the pass, and the
// ordinary open decides; so this pass needs to be right only where it succeeds.
//
// Threads, by lane number (a lane's place in Pass::at), and what each owns:
// - The walk, on the calling thread (no lane number): the ring's bytes as it reads the file into
//   them, the transaction framing, Pass::checked and Pass::end. It reads over only what every
//   lane is past, so the ring, not the file, is what the open holds of the bytes.
// - The row lane, kRowLane: the state's catalog and rows, applying the catalog and record
//   segments as the ordinary replay's row lane does, and its record plans. It stores each row's
//   bytes as it meets them and finds their keys' places in bulk (RowTable::put_later), settling
//   the last of them once the walk is done, before it ends.
// - The index lanes, index_lane(0) to index_lane(shares - 1) (1 to kMaxIndexLanes of them): each
//   its share of the index entries (IndexLane), the first in the state's own maps, the others in
//   maps of their own merged into them once all are joined. A lane applies each entry a few
//   entries after it met it (StagedEntries), from a copy, and all of them before it ends.
// - The record decoders, decoder_lane(shares, 0) on (0 to kRecordDecoders of them): each a
//   catalog and record plans of its own, and the decoded-block slots of its blocks (decoder i of
//   n takes the blocks whose number is i modulo n) while it fills them (DecodedBlocks); the row
//   lane reads what a slot holds once the decoder published it.
// Each lane stores only its own position, the offset of the segment it looks at next: it holds
// no byte of the ring below it.
//
// Who waits for whom:
// - the walk, for every lane to be past the bytes it is about to read over (ring room);
// - each lane, for the walk to have checked further than its position (Pass::checked);
// - a decoder, for the row lane to be past the block a slot held last before it fills the slot
//   again. The row lane never waits for a decoder: a record not yet decoded it decodes itself.
// No wait closes a cycle. The walk waits only for offsets at or below what it has already
// published as checked (it publishes first), so every lane it waits for has checked segments
// ahead of it and goes on without the walk. A decoder waits for the row lane only for an offset
// below its own, which the walk has checked: the row lane gets there waiting for nothing else.
// And a lane that fails, or a walk that gives up, ends every wait on it: the lane publishes a
// position past every offset and asks the others to stop; the walk publishes kWalkAbandoned.
//
// The ordinary open runs instead (db/open.cc's FilePolicy) for a file below kPipelinedOpenFrom,
// a log of another format minor, and wherever this pass gives up, including where no thread is
// to be had: recovery walks the log, then replay_detail::apply_committed applies it, in two
// lanes of its own (ReplayLanes, db/replay_impl.h) on a long log.
#include "db/replay_pipeline.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "checksum.h"
#include "db/recover_impl.h"
#include "db/replay_impl.h"
#include "db/workers.h"
#include "file_format.h"
#include "segments/header.h"
#include "segments/reader_impl.h"
#include "storage.h"
#include "storage/memory.h"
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

// Record decoders beside the row lane, where the processors are there: they decode the records
// of every other block of the log (a block being the segments that start within one
// ring_bytes / kDecodeBlocksPerRing of it) ahead of the row lane, which stores what they decoded.
constexpr std::uint64_t kDecodeBlocksPerRing = 16;
// The blocks whose decoded records are held at once: more than a ring holds, so that a decoder,
// never more than a ring ahead of the row lane, finds its block's slot read already.
constexpr std::size_t kDecodedSlots = 2 * kDecodeBlocksPerRing;

// Lane numbers: the row lane, then the index lanes, then the record decoders.
constexpr std::size_t kRowLane = 0;
constexpr std::size_t index_lane(std::size_t share) { return kRowLane + 1 + share; }
constexpr std::size_t decoder_lane(std::size_t shares, std::size_t decoder) {
  return index_lane(shares) + decoder;
}
constexpr std::size_t kMaxLanes = decoder_lane(kMaxIndexLanes, kRecordDecoders);

// Values of Pass::checked past any offset.
constexpr std::uint64_t kWalkDone = UINT64_MAX;
constexpr std::uint64_t kWalkAbandoned = UINT64_MAX - 1;

// What the walk and the lanes share. The walk alone stores checked and end, lane i alone at[i];
// a lane whose application failed asks the lanes to stop, which the walk looks at.
struct Pass {
  Pass(RingBytes& bytes, std::size_t lanes_used) : ring(bytes), lane_count(lanes_used) {}

  RingBytes& ring;
  // How far the walk checked the log: every segment below is complete, checksummed and framed.
  // kWalkDone once the whole log is, its end then in `end`; kWalkAbandoned when the log is not
  // a clean one.
  LanePosition checked;
  std::uint64_t end = 0;  // written before checked becomes kWalkDone
  // Where each of the lane_count lanes is, by lane number: the offset of the segment it looks at
  // next, below which it needs no byte of the ring; UINT64_MAX once it stopped.
  std::array<LanePosition, kMaxLanes> at;
  std::size_t lane_count;
  // Last: the lanes are joined before what they use goes.
  Workers lanes;

  // Waits until every lane is at offset or past it; false when a lane failed.
  bool wait_for_lanes(std::uint64_t offset) {
    for (std::size_t i = 0; i < lane_count; ++i) {
      at[i].wait_until([offset](std::uint64_t seen) { return seen >= offset; });
    }
    return !lanes.stop_requested();
  }
};

// One lane: apply(offset, type, payload) for every data segment below what the walk checked, in
// log order, until the walk is done or abandoned. False when an application failed or threw; the
// lane then stops, asks the others to, and its state is not used.
template <class Apply>
bool follow(Pass& pass, std::size_t lane, Apply& apply) {
  std::uint64_t pos = kDataStart;
  std::uint64_t limit = kDataStart;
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
      // The walk checked this header, and the segment lies whole in the ring from here.
      const std::uint8_t* at = pass.ring.at(pos);
      const ByteSpan header(at, kSegmentHeaderSize);
      const auto type = static_cast<SegmentType>(load_le(header, kSegmentTypeAt, 2));
      const std::uint64_t payload_len = load_le(header, kSegmentPayloadLenAt, 8);
      if (is_data_segment(type)) {
        const ByteSpan payload(at + kSegmentHeaderSize, static_cast<std::size_t>(payload_len));
        if (!apply(pos, type, payload).ok()) {
          ok = false;
          break;
        }
      }
      const std::uint64_t next = pos + kSegmentHeaderSize + payload_len;
      if (next / kPublishStep != pos / kPublishStep) {
        pass.at[lane].publish(next);
      } else {
        pass.at[lane].store(next);
      }
      pos = next;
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
// does, telling the lanes how far it got.
class Walk {
 public:
  Walk(FileStore& store, Pass& pass, std::uint64_t len)
      : file_(store.paged().inner()), pass_(pass), len_(len), ring_(pass.ring.size()) {}

  // False as soon as the log is not a clean one, a segment does not fit in the ring, the file
  // does not read, or a lane failed; true once the whole log is checked and the lanes told.
  bool run() {
    if (!fill_to(kDataStart) || !superblock_clean() || !check_segments()) return false;
    pass_.end = pos_;
    pass_.checked.publish(kWalkDone);
    return true;
  }

 private:
  // Reads on until need, over only what every lane is past: a lane still reads what lies below
  // the walk.
  bool fill_to(std::uint64_t need) {
    if (need - pos_ > ring_) return false;
    while (filled_ < need) {
      const std::uint64_t step = std::min({kReadStep, len_ - filled_, pos_ + ring_ - filled_});
      if (filled_ + step > ring_) {
        // The lanes wait for no more than what is checked; what is below pos_ is.
        if (pos_ > published_) publish_checked();
        if (!pass_.wait_for_lanes(filled_ + step - ring_)) return false;
      }
      if (!file_.read_exact_at(filled_, {pass_.ring.at(filled_), static_cast<std::size_t>(step)})
               .ok()) {
        return false;
      }
      filled_ += step;
    }
    return true;
  }

  void publish_checked() {
    pass_.checked.publish(pos_);
    published_ = pos_;
  }

  // Whether the superblock the open would select names no checkpoint.
  bool superblock_clean() const {
    const ByteSpan fixed(pass_.ring.at(0), kDataStart);
    const Result<SelectedSuperblock> selected = select_superblock(
        decode_superblock_slots(fixed.subspan(kSuperblockSlotAOffset, kSuperblockSize),
                                fixed.subspan(kSuperblockSlotBOffset, kSuperblockSize)));
    if (!selected.ok()) return false;
    const Superblock& superblock = selected.value().superblock;
    return superblock.checkpoint_offset == 0 || superblock.checkpoint_len == 0;
  }

  // Every segment of the log checked as recovery checks it, and its transactions framed: all
  // committed, none aborted, none left open (recovery would cut it off).
  bool check_segments() {
    // The segment check of every walk, over the ring: any problem abandons the pass, so what the
    // error is does not matter, and a fill that fails is one more.
    auto header_bytes = [this](std::uint64_t at) -> Result<ByteSpan> {
      if (!fill_to(at + kSegmentHeaderSize)) return IoError{};
      return ByteSpan(pass_.ring.at(at), kSegmentHeaderSize);
    };
    auto payload_crc = [this](std::uint64_t at, std::uint64_t size) -> Result<std::uint32_t> {
      if (!fill_to(at + size)) return IoError{};
      return crc32c(ByteSpan(pass_.ring.at(at), static_cast<std::size_t>(size)));
    };
    TxnFraming framing(recover_detail::kRecoveryFraming);
    pos_ = kDataStart;
    while (pos_ < len_) {
      // A lane's failure is seen here a segment or so late at worst, and for sure where the walk
      // waits for the lanes.
      if (pass_.lanes.stop_requested()) return false;
      const Result<reader_detail::SegmentStep> step =
          reader_detail::check_segment(pos_, len_, header_bytes, payload_crc);
      if (!step.ok() || step.value().torn != reader_detail::SegmentStep::Torn::No) return false;
      const SegmentType type = step.value().header.segment_type;
      if (is_txn_marker(type)) {
        if (type == SegmentType::TxnAbort) return false;
        const ByteSpan payload(pass_.ring.at(pos_) + kSegmentHeaderSize,
                               static_cast<std::size_t>(step.value().header.payload_len));
        const Result<std::uint64_t> txn_id = decode_txn_payload_v0(payload);
        if (!txn_id.ok() || !framing.step(type, txn_id.value()).ok()) return false;
      }
      pos_ = step.value().end;
      if (pos_ - published_ >= kPublishStep) publish_checked();
    }
    return !framing.open();
  }

  RawFileStore& file_;
  Pass& pass_;
  const std::uint64_t len_;
  const std::uint64_t ring_;
  std::uint64_t filled_ = 0;
  std::uint64_t pos_ = 0;  // the walk needs no byte below
  std::uint64_t published_ = kDataStart;
};

// The records of the log decoded ahead of the row lane: block b's in slot b % kDecodedSlots.
struct DecodedBlocks {
  // One record segment of a block: the row image and key its collection's plan decoded, or
  // nothing where the plan did not (the row lane then applies the segment itself). Offsets are
  // into the slot's bytes.
  struct Item {
    std::uint32_t schema_version;
    std::uint32_t key_at;
    std::uint32_t key_size;
    std::uint32_t image_at;
    std::uint32_t image_size;
    bool planned;
  };
  // A block's records, in log order, given to the row lane one by one as they are decoded. A
  // slot's room is set once, for as many segments as can start in a block and twice a block's
  // bytes, so that nothing the row lane reads ever moves.
  struct Slot {
    // 1 + the block whose items the slot holds, stored before any of them; then how many of them
    // are stored.
    std::atomic<std::uint64_t> block{0};
    std::atomic<std::size_t> count{0};
    Item* items = nullptr;
    std::uint8_t* bytes = nullptr;
    std::size_t bytes_used = 0;  // the decoder's alone
  };

  explicit DecodedBlocks(std::size_t ring_bytes)
      : block_bytes(std::max<std::uint64_t>(ring_bytes / kDecodeBlocksPerRing, 1)),
        item_room(static_cast<std::size_t>(block_bytes / kSegmentHeaderSize) + 1),
        byte_room(static_cast<std::size_t>(2 * block_bytes)),
        // One mapping of the process's own, not the decoders' malloc arenas: those would keep
        // pages of it after the open.
        memory(kDecodedSlots * slot_bytes()) {
    for (std::size_t i = 0; i < kDecodedSlots; ++i) {
      std::uint8_t* at = memory.data() + i * slot_bytes();
      slots[i].items = reinterpret_cast<Item*>(at);
      slots[i].bytes = at + item_bytes();
    }
  }

  std::uint64_t block_of(std::uint64_t offset) const { return (offset - kDataStart) / block_bytes; }
  std::uint64_t block_start(std::uint64_t block) const { return kDataStart + block * block_bytes; }

  std::uint64_t block_bytes;
  std::size_t item_room;
  std::size_t byte_room;
  MappedPages memory;  // touched only as far as the slots are filled
  std::array<Slot, kDecodedSlots> slots;

 private:
  std::size_t item_bytes() const { return (item_room * sizeof(Item) + 63) / 64 * 64; }
  std::size_t slot_bytes() const { return item_bytes() + (byte_room + 63) / 64 * 64; }
};

// A record decoder: follows the log as a lane does, applying every catalog segment to a catalog
// of its own so that it decodes each record with the definition the row lane will meet there,
// and decodes the records of its blocks into their slots. It waits for nothing but the walk, and
// for a slot the row lane still reads; the row lane never waits for it, and applies a record
// itself wherever the decoder is not ahead of it.
struct DecoderLane {
  DecoderLane(Pass& pass_, DecodedBlocks& blocks_, std::size_t decoder, std::size_t decoders)
      : pass(pass_), blocks(blocks_), index(decoder), count(decoders) {}

  Status operator()(std::uint64_t offset, SegmentType type, ByteSpan payload) {
    if (type == SegmentType::Catalog) {
      if (catalog_ok) {
        Result<CatalogRecordWire> entry = decode_catalog_payload(payload);
        catalog_ok = entry.ok() && catalog.apply_record(std::move(entry).value()).ok();
        plans.clear();
      }
      return ok_status();
    }
    if (type != SegmentType::Record) return ok_status();
    const std::uint64_t block = blocks.block_of(offset);
    if (block % count != index) return ok_status();
    if (slot == nullptr || block != filling) start(block);
    decode(payload);
    return ok_status();
  }

 private:
  void start(std::uint64_t block) {
    filling = block;
    // The row lane has read this slot once it is past the block the slot held last.
    if (block >= kDecodedSlots) {
      const std::uint64_t read = blocks.block_start(block - kDecodedSlots + 1);
      pass.at[kRowLane].wait_until([read](std::uint64_t seen) { return seen >= read; });
    }
    slot = &blocks.slots[block % kDecodedSlots];
    slot->bytes_used = 0;
    slot->count.store(0, std::memory_order_relaxed);
    slot->block.store(block + 1, std::memory_order_release);
  }

  void decode(ByteSpan payload) {
    DecodedRecordImage& decoded = plans.decoded();
    DecodedBlocks::Item item{0, 0, 0, 0, 0, false};
    const std::optional<std::uint32_t> collection_id = record_collection_id(payload);
    if (catalog_ok && collection_id) {
      const Result<const RecordPlans::Collection*>& known = plans.resolve(catalog, *collection_id);
      if (known.ok() && known.value() != nullptr && !known.value()->nested && known.value()->plan &&
          known.value()->plan->decode(payload, decoded)) {
        const ByteSpan image = decoded.image();
        const std::size_t at = slot->bytes_used;
        const std::size_t key_size = decoded.key.size();
        // A block whose rows outgrow the room leaves the rest to the row lane.
        if (key_size + image.size() <= blocks.byte_room - at) {
          item = DecodedBlocks::Item{decoded.schema_version,
                                     static_cast<std::uint32_t>(at),
                                     static_cast<std::uint32_t>(key_size),
                                     static_cast<std::uint32_t>(at + key_size),
                                     static_cast<std::uint32_t>(image.size()),
                                     true};
          if (key_size != 0) std::memcpy(slot->bytes + at, decoded.key.data(), key_size);
          if (!image.empty()) std::memcpy(slot->bytes + at + key_size, image.data(), image.size());
          slot->bytes_used = at + key_size + image.size();
        }
      }
    }
    const std::size_t k = slot->count.load(std::memory_order_relaxed);
    // As many segments as can start in a block: each is at least a header long.
    QUARN_CHECK(k < blocks.item_room, "more records in a block than it has room for");
    new (slot->items + k) DecodedBlocks::Item(item);
    slot->count.store(k + 1, std::memory_order_release);
  }

  Pass& pass;
  DecodedBlocks& blocks;
  std::size_t index;
  std::size_t count;
  Catalog catalog;
  RecordPlans plans;
  bool catalog_ok = true;
  DecodedBlocks::Slot* slot = nullptr;  // the slot of the block filled, if one is
  std::uint64_t filling = 0;
};

// What a lane needs of the state, and the lane's outcome.
struct RowLane {
  RowLane(Catalog& catalog_, LatestRows& latest_, const DecodedBlocks* decoded_)
      : catalog(catalog_), latest(latest_), decoded(decoded_) {}

  Catalog& catalog;
  LatestRows& latest;
  // Where decoders run, what they decoded.
  const DecodedBlocks* decoded;
  // The lane reads back none of the rows it stores: their keys' places are found in bulk.
  RecordPlans plans{RecordPlans::Store::Later};
  bool ok = false;
  // The block of the record met last, how many of its records came before the next, and how
  // many a decoder was seen to have stored.
  std::uint64_t block = UINT64_MAX;
  std::size_t item = 0;
  std::size_t stored = 0;

  Status operator()(std::uint64_t offset, SegmentType type, ByteSpan payload) {
    if (type == SegmentType::Index) return ok_status();
    if (decoded != nullptr && type == SegmentType::Record) {
      // A decoder decoded the record, so it holds a collection id.
      if (const DecodedBlocks::Item* planned = take_decoded(offset)) {
        const std::uint32_t collection_id = record_collection_id(payload).value();
        const Result<const RecordPlans::Collection*>& known = plans.resolve(catalog, collection_id);
        // The decoder's catalog is this one as it stands here: so is its plan.
        if (known.ok() && known.value() != nullptr && known.value()->plan) {
          const std::uint8_t* bytes = decoded->slots[block % kDecodedSlots].bytes;
          return store_planned_record(*known.value(), planned->schema_version,
                                      ByteSpan(bytes + planned->key_at, planned->key_size),
                                      ByteSpan(bytes + planned->image_at, planned->image_size),
                                      latest, plans.store());
        }
      }
    }
    return replay_detail::apply_row_segment(type, payload, catalog, latest, plans);
  }

 private:
  // The decoded record at offset, when a decoder is past it and its plan decoded it.
  const DecodedBlocks::Item* take_decoded(std::uint64_t offset) {
    const std::uint64_t at = decoded->block_of(offset);
    if (at != block) {
      block = at;
      item = 0;
      stored = 0;
    }
    const std::size_t k = item++;
    const DecodedBlocks::Slot& slot = decoded->slots[block % kDecodedSlots];
    // The count is looked at again only when the records seen stored are used up.
    if (k >= stored) {
      if (slot.block.load(std::memory_order_acquire) != block + 1) return nullptr;
      stored = slot.count.load(std::memory_order_acquire);
      if (k >= stored) return nullptr;
    }
    const DecodedBlocks::Item& found = slot.items[k];
    return found.planned ? &found : nullptr;
  }
};

// Index entries applied a few entries after they are met, so that the memory each one's
// application reads is asked for on the way (IndexState::ask_ahead and the steps after it): the
// maps of a large log do not fit in the cache, and a lane would otherwise wait for memory at
// every entry. Entries are copied in, so that no ring byte is held past the lane's position, and
// applied in the order they came; a failure is returned where a later entry is staged, or by
// flush(), which applies all that are held.
class StagedEntries {
 public:
  explicit StagedEntries(IndexState& indexes) : indexes_(indexes) {}

  Status stage(const IndexEntryView& entry) {
    const IndexState::Ahead ahead = indexes_.ask_ahead(entry);
    // Nothing to ask for and nothing held before it: applied at once, uncopied.
    if (ahead.keys == nullptr && first_ == end_) return indexes_.apply(entry);
    if (end_ - first_ == kHeld) QUARN_TRY(indexes_.apply(at(first_++).view()));
    Staged& staged = at(end_++);
    staged.entry.index_name.assign(entry.index_name);
    staged.entry.key.assign(entry.key.begin(), entry.key.end());
    staged.entry.pk.assign(entry.pk.begin(), entry.pk.end());
    staged.entry.collection_id = entry.collection_id;
    staged.entry.kind = entry.kind;
    staged.entry.op = entry.op;
    staged.ahead = ahead;
    if (end_ - first_ > kStep) IndexState::ask_further(at(end_ - 1 - kStep).ahead);
    if (end_ - first_ > 2 * kStep) IndexState::ask_last(at(end_ - 1 - 2 * kStep).ahead);
    return ok_status();
  }

  Status flush() {
    while (first_ != end_) QUARN_TRY(indexes_.apply(at(first_++).view()));
    return ok_status();
  }

 private:
  // Entries between two steps of one entry's look-ahead, and so between its last step and its
  // application: enough for memory to answer while the entries between are worked on.
  static constexpr std::size_t kStep = 4;
  static constexpr std::size_t kHeld = 3 * kStep;

  struct Staged {
    // Its buffers kept from one entry to the next.
    IndexEntry entry;
    IndexState::Ahead ahead;

    IndexEntryView view() const {
      return IndexEntryView{entry.index_name,    entry.key,  entry.pk,
                            entry.collection_id, entry.kind, entry.op};
    }
  };
  Staged& at(std::uint64_t i) { return ring_[i % ring_.size()]; }

  IndexState& indexes_;
  std::array<Staged, kHeld + 1> ring_;
  std::uint64_t first_ = 0;  // the oldest held
  std::uint64_t end_ = 0;    // past the newest
};

// With several index lanes, each applies its share of the entries to maps of its own, merged once
// all are done. An entry's outcome depends only on the entries before it under the same unique
// key, or under the same non-unique key and primary key, so the shares are made of those:
// - a unique index is one lane's from the start: its maps then only move in the merge;
// - a non-unique index is applied whole by every lane for its first kLearnEntries entries, so
//   that every lane holds the same maps of it and makes the same choice then: an index of few
//   keys (a field of few values, whose sets are what an open spends its time on) is shared out
//   by primary key from there, each lane keeping only its primary keys, and the merge unites a
//   few sets; an index of many keys is shared out by key while no lane owns an index, each lane
//   keeping only its keys, whole, which the merge moves (the index a collection of rows has, a
//   field of many values, would otherwise leave all lanes but one idle); once one does, it
//   becomes one lane's, and the others drop their maps of it, since the merge moving many keys
//   costs more than the lanes save when each of them owns an index already.
// Each lane thus meets the outcomes one lane applying everything meets, for what it keeps.
struct IndexLane {
  static constexpr std::uint64_t kLearnEntries = 4096;
  static constexpr std::size_t kFewKeys = 64;

  IndexLane(IndexState& state, std::size_t its_share, std::size_t share_count)
      : indexes(state), share(its_share), shares(share_count), staged(state) {}

  IndexState& indexes;
  std::size_t share;
  std::size_t shares;
  std::vector<IndexEntryView> entries;
  StagedEntries staged;
  bool ok = false;

  // What this lane does with one index's entries.
  enum class Mode : std::uint8_t { Learn, ByPrimaryKey, ByKey, Own, Skip };
  struct Index {
    std::uint32_t collection_id;
    IndexKind kind;
    Mode mode;
    std::uint64_t seen = 0;
    std::string name;
  };
  std::vector<Index> known;
  std::size_t owners_handed = 0;

  Status operator()(std::uint64_t, SegmentType type, ByteSpan payload) {
    if (type != SegmentType::Index) return ok_status();
    QUARN_ASSIGN_OR_RETURN(const std::span<const IndexEntryView> decoded,
                           decode_index_payload_views(payload, entries));
    if (shares == 1) {
      for (const IndexEntryView& entry : decoded) QUARN_TRY(staged.stage(entry));
      return ok_status();
    }
    for (const IndexEntryView& entry : decoded) {
      Index& index = index_of(entry);
      switch (index.mode) {
        case Mode::Skip:
          break;
        case Mode::Own:
          QUARN_TRY(staged.stage(entry));
          break;
        case Mode::ByPrimaryKey:
          if (share_of(entry.pk) == share) QUARN_TRY(staged.stage(entry));
          break;
        case Mode::ByKey:
          if (share_of(entry.key) == share) QUARN_TRY(staged.stage(entry));
          break;
        case Mode::Learn:
          QUARN_TRY(staged.stage(entry));
          if (++index.seen == kLearnEntries) {
            // The choice reads the maps as every entry learnt left them.
            QUARN_TRY(staged.flush());
            choose(index);
          }
          break;
      }
    }
    return ok_status();
  }

  // After the last segment: what is staged is applied, and an index still learnt is share 0's,
  // whose maps hold all of it.
  Status finish() {
    QUARN_TRY(staged.flush());
    if (share == 0) return ok_status();
    for (const Index& index : known) {
      if (index.mode == Mode::Learn) indexes.drop(index.collection_id, index.name, index.kind);
    }
    return ok_status();
  }

 private:
  std::size_t share_of(ByteSpan pk) const { return ByteSpanHash{}(pk) % shares; }
  // The lane that owns the next index to be owned: each lane meets the same entries in the same
  // order and so hands out the owners alike, in turn, so that two indexes of one collection are
  // not one lane's while another has none.
  std::size_t next_owner() { return owners_handed++ % shares; }

  Index& index_of(const IndexEntryView& entry) {
    for (Index& index : known) {
      if (index.collection_id == entry.collection_id && index.kind == entry.kind &&
          index.name == entry.index_name) {
        return index;
      }
    }
    Index& index = known.emplace_back(
        Index{entry.collection_id, entry.kind, Mode::Learn, 0, std::string(entry.index_name)});
    if (entry.kind != IndexKind::NonUnique) {
      index.mode = next_owner() == share ? Mode::Own : Mode::Skip;
    }
    return index;
  }

  void choose(Index& index) {
    if (indexes.non_unique_key_count(index.collection_id, index.name) <= kFewKeys) {
      index.mode = Mode::ByPrimaryKey;
      indexes.retain_non_unique(index.collection_id, index.name,
                                [this](ByteSpan pk) { return share_of(pk) == share; });
    } else if (owners_handed == 0) {
      // No lane owns an index yet, so owning this one would leave the others idle.
      index.mode = Mode::ByKey;
      indexes.retain_non_unique_keys(index.collection_id, index.name,
                                     [this](ByteSpan key) { return share_of(key) == share; });
    } else if (next_owner() == share) {
      index.mode = Mode::Own;
    } else {
      index.mode = Mode::Skip;
      indexes.drop(index.collection_id, index.name, index.kind);
    }
  }
};

std::optional<ReplayedState> replay_in_one_pass(FileStore& store, std::uint64_t len,
                                                std::size_t ring_bytes, OpenLanes lanes) {
  std::optional<RingBytes> ring =
      RingBytes::make(static_cast<std::size_t>(std::min<std::uint64_t>(len, ring_bytes)));
  if (!ring) return std::nullopt;
  const std::size_t shares = std::clamp<std::size_t>(lanes.index, 1, kMaxIndexLanes);
  const std::size_t decoders = std::min(lanes.decoders, kRecordDecoders);
  ReplayedState state;
  const std::unique_ptr<DecodedBlocks> decoded =
      decoders == 0 ? nullptr : std::make_unique<DecodedBlocks>(ring->size());
  RowLane rows(state.catalog, state.latest, decoded.get());
  // The first share fills the state's own maps.
  std::vector<IndexState> other_shares(shares - 1);
  std::vector<IndexLane> indexes;
  indexes.reserve(shares);
  for (std::size_t i = 0; i < shares; ++i) {
    indexes.emplace_back(i == 0 ? state.indexes : other_shares[i - 1], i, shares);
  }
  bool clean = false;
  {
    // Before the pass, whose end joins the lanes that use them.
    std::vector<DecoderLane> decoder_lanes;
    decoder_lanes.reserve(decoders);
    Pass pass(*ring, decoder_lane(shares, decoders));
    // Whatever ends the walk, the lanes are told before they are joined.
    struct Abandon {
      Pass& pass;
      const bool& clean;
      ~Abandon() {
        if (!clean) pass.checked.publish(kWalkAbandoned);
      }
    } abandon{pass, clean};
    for (std::size_t i = 0; i < decoders; ++i)
      decoder_lanes.emplace_back(pass, *decoded, i, decoders);
    if (!pass.lanes.try_start([&pass, &rows] {
          rows.ok = follow(pass, kRowLane, rows);
          if (rows.ok) rows.latest.settle();
        })) {
      return std::nullopt;  // no thread to be had
    }
    for (std::size_t i = 0; i < shares; ++i) {
      IndexLane& lane = indexes[i];
      if (!pass.lanes.try_start([&pass, &lane, i] {
            lane.ok = follow(pass, index_lane(i), lane) && lane.finish().ok();
          })) {
        return std::nullopt;
      }
    }
    for (std::size_t i = 0; i < decoders; ++i) {
      DecoderLane& lane = decoder_lanes[i];
      const std::size_t at = decoder_lane(shares, i);
      if (!pass.lanes.try_start([&pass, &lane, at] { follow(pass, at, lane); })) {
        return std::nullopt;
      }
    }
    clean = Walk(store, pass, len).run();
    // A clean walk's lanes apply what is left; any other end stops them first.
    if (clean) pass.lanes.join();
  }
  if (!clean || !rows.ok) return std::nullopt;
  for (const IndexLane& lane : indexes) {
    if (!lane.ok) return std::nullopt;
  }
  for (IndexState& share : other_shares) state.indexes.merge_disjoint(std::move(share));
  return state;
}

}  // namespace

OpenLanes default_open_lanes() {
  // Two index lanes where the processors are there beside the walk's and the row lane's, and
  // record decoders where there are two more. A third index lane measured no faster on 6 cores:
  // it pays only for an index of few keys, and costs every open the decoding of all index
  // segments once more.
  const unsigned cpus = usable_cpus();
  return OpenLanes{cpus >= 4 ? std::size_t{2} : std::size_t{1},
                   cpus >= 6 ? kRecordDecoders : std::size_t{0}};
}

std::optional<ReplayedState> replay_clean_file(FileStore& store, std::uint64_t len,
                                               std::size_t ring_bytes, OpenLanes lanes) {
  if (len < kDataStart) return std::nullopt;
  std::optional<ReplayedState> state = replay_in_one_pass(store, len, ring_bytes, lanes);
  // What the lanes freed as they went (and the state, when it is not used) goes back to the
  // system, not only to the allocator's free lists.
  release_freed_memory(len);
  return state;
}

}  // namespace quarn
