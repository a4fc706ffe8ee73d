// One collection's stored rows: their images back to back in one growing buffer, and a hash set
// of positions to find them by primary key. A scan reads the buffer in order, so it walks memory
// the way it was written instead of chasing a pointer per row, and a row costs its image, a
// small header and a slot of the set, not an allocation of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "bytes.h"
#include "error.h"
#include "record/packed_row.h"
#include "storage/memory.h"
#include "tagged_slots.h"

namespace quarn {

class RowTable {
 public:
  RowTable() = default;
  // Deep. Positions are relative to the buffer, so the copy's set is the original's.
  RowTable(const RowTable& other) = default;
  RowTable& operator=(const RowTable&) = delete;
  // Shared or copied, never moved: overlays hold their tables behind pointers.
  RowTable(RowTable&&) = delete;

  // A stored key: its row, or an erased marker (which an overlay keeps for a key taken out of
  // its base) without one.
  struct Entry {
    ByteSpan pk;
    bool erased;
    RowView row;  // only when !erased
  };

  std::optional<Entry> find(ByteSpan pk) const;
  bool contains(ByteSpan pk) const { return find_slot(pk, mixed_hash_of(pk)) != kNoSlot; }
  // What a put replaced.
  enum class Replaced { Nothing, Stored, Marker };
  // Stores the image under pk, or an erased marker when image is null, replacing what pk held.
  // Either may lie in this table's own buffer. REQUIRES: a valid image (is_valid_row_image),
  // which debug builds check.
  Replaced put(ByteSpan pk, const ByteSpan* image);
  // False when pk held nothing.
  bool erase(ByteSpan pk);
  // Stores in bulk, for a replay, which reads nothing back until it is done: put_later stores the
  // entry's bytes at once, in order, and leaves finding pk's slot (and the entry it replaces) to
  // settle(), which does it for many keys together in the order of their slots, so that a set
  // too large for the cache is swept through rather than probed at random. A null image erases
  // pk. Between a put_later and the settle() after it nothing else may be called, nor may the
  // table be copied (an InternalFault).
  void put_later(ByteSpan pk, const ByteSpan* image);
  void settle();
  // Room for about this many more bytes of entries and, when given, this many more keys, so
  // that a table filled in one go (a replay, a compaction) is not copied as it grows.
  void reserve(std::size_t bytes, std::size_t keys = 0);
  // The bytes of the entries held, markers included: what a copy without dead entries takes.
  std::size_t live_bytes() const { return arena_.size() - dead_bytes_; }
  // Whether the buffer still holds the bytes of replaced or erased entries.
  bool holds_dead() const { return dead_bytes_ != 0; }
  // Moves the entries together over the bytes of replaced and erased ones, keeping their order,
  // within the room the buffer has: no new page is touched and only the entries behind the
  // first dead one move, so a table with few dead entries is cheap to pack.
  void drop_dead();
  // Hands back to the system the pages past the entries held, which packing keeps for the
  // entries still to come; for a table that is done growing for now (an opened database's).
  void release_spare_pages();
  // Keys held, markers included.
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }

 private:
  // Each entry: a header, the key, the image. The header's first byte holds the entry's state in
  // its low two bits and the key's length above them, or kLongKey with the length following as a
  // LEB128 number; its next byte is the image's length, or kLongImage with the length following
  // likewise. A typical row's header is then two bytes, decoded behind one branch.
  enum : std::uint8_t { kLive = 0, kErased = 1, kDead = 2 };
  static constexpr std::uint8_t kStateBits = 3;
  static constexpr std::size_t kLongKey = 63;
  static constexpr std::size_t kLongImage = 255;

  struct Layout {
    const std::uint8_t* pk;
    std::size_t pk_size;
    std::size_t image_size;
    const std::uint8_t* image() const { return pk + pk_size; }
    const std::uint8_t* end() const { return pk + pk_size + image_size; }
  };
  static std::uint8_t state_at(const std::uint8_t* at) { return at[0] & kStateBits; }
  static Layout layout_at(const std::uint8_t* at) {
    const std::size_t pk_size = at[0] >> 2;
    const std::size_t image_size = at[1];
    if (pk_size == kLongKey || image_size == kLongImage) [[unlikely]] {
      return long_layout_at(at);
    }
    return Layout{at + 2, pk_size, image_size};
  }
  static Layout long_layout_at(const std::uint8_t* at);
  // Writes the header of an entry in the given state; where its key goes.
  static std::uint8_t* write_header(std::uint8_t* at, std::uint8_t state, std::size_t pk_size,
                                    std::size_t image_size);
  static std::size_t header_size(std::size_t pk_size, std::size_t image_size);

  static const std::uint8_t* next_after(const std::uint8_t* at) { return layout_at(at).end(); }
  static Entry entry_of(const std::uint8_t* at, const Layout& layout) {
    return Entry{ByteSpan(layout.pk, layout.pk_size), state_at(at) == kErased,
                 RowView(layout.image())};
  }
  static Entry entry_at(const std::uint8_t* at) { return entry_of(at, layout_at(at)); }

 public:
  // The stored keys in the order they were stored (a replaced key moves to the end). Any change
  // to the table invalidates iterators, entries and row views.
  class Iterator {
   public:
    Entry operator*() const { return entry_of(at_, layout_); }
    Iterator& operator++() {
      at_ = layout_.end();
      settle();
      return *this;
    }
    bool operator==(const Iterator& other) const { return at_ == other.at_; }

   private:
    friend class RowTable;
    Iterator(const std::uint8_t* at, const std::uint8_t* end) : at_(at), end_(end) { settle(); }
    // Each entry's header is read once, here.
    void settle() {
      while (at_ != end_) {
        layout_ = layout_at(at_);
        if (state_at(at_) != kDead) return;
        at_ = layout_.end();
      }
    }
    const std::uint8_t* at_;
    const std::uint8_t* end_;
    Layout layout_{};  // of the entry at at_, unless at end_
  };
  Iterator begin() const { return Iterator(arena_.data(), arena_.data() + arena_.size()); }
  Iterator end() const {
    const std::uint8_t* last = arena_.data() + arena_.size();
    return Iterator(last, last);
  }

 private:
  // Tests read tags through it, to store keys whose tags collide.
  friend struct RowTableTestAccess;

  // Appends an entry; its offset. REQUIRES: pk and image do not lie in the buffer.
  std::uint64_t append(ByteSpan pk, const ByteSpan* image);
  // append() for bytes that may lie in the buffer (a caller passing a stored key or row), which
  // are copied first: growing the buffer may move them.
  std::uint64_t append_copied(ByteSpan pk, const ByteSpan* image);
  // Settles what put_later stored, keeping the room it takes for the next.
  void settle_stored();
  // Puts the entry at offset, just appended for pk (hashed as mixed), into pk's slot, or erases
  // pk when the entry is an erased marker, which is then dead. REQUIRES: room for one more key.
  void settle_one(std::uint64_t mixed, std::uint64_t offset, bool erased);
  // Marks the entry at offset dead; its bytes stay until the next compaction.
  void kill(std::uint64_t offset);
  // Notes the dead bytes [from, to) in dead_runs_, while it still knows them all.
  void note_dead(std::uint64_t from, std::uint64_t to);
  // Packs the buffer where it lies (drop_dead) once dead entries outweigh the live ones, so that
  // the buffer, and the pages it keeps, stay within twice what it holds.
  void compact_if_sparse();

  // The set (tagged_slots.h): a slot names an entry by its offset in the buffer.
  static constexpr std::uint64_t kTagMask = TaggedSlots::kTagMask;
  // Offsets from here on do not fit a slot: a buffer of a TiB is far past what a table holds.
  static constexpr std::uint64_t kOffsetLimit = TaggedSlots::kNumberMask;
  static constexpr std::uint64_t kFree = TaggedSlots::kFree;
  static constexpr std::size_t kNoSlot = SIZE_MAX;

  static std::uint64_t mixed_hash_of(ByteSpan pk) { return TaggedSlots::mixed_hash_of(pk); }
  static std::uint64_t offset_of(std::uint64_t slot) { return TaggedSlots::number_of(slot); }
  // Where a probe for pk ends: the slot holding it, or the free slot that ends its run.
  // REQUIRES: slots_ is not empty.
  struct Probe {
    std::size_t slot;
    bool found;
    const std::uint8_t* at;  // the entry found, with its layout, so that it is read once
    Layout layout;
  };
  Probe probe(ByteSpan pk, std::uint64_t mixed) const;
  // The slot holding pk, or kNoSlot.
  std::size_t find_slot(ByteSpan pk, std::uint64_t mixed) const;

  EntryBuffer arena_;
  std::size_t dead_bytes_ = 0;
  // Where the dead bytes lie, in runs, so that packing moves the live bytes between them without
  // reading every header: rows replaced in the order they were stored die next to each other and
  // take one run. Kept while it has few runs (see note_dead); past that, packing walks the buffer.
  struct DeadRun {
    std::uint64_t from;
    std::uint64_t to;
  };
  std::vector<DeadRun> dead_runs_;
  bool dead_runs_known_ = true;
  TaggedSlots slots_;
  std::size_t count_ = 0;
  // An entry put_later stored whose slot is still to settle: the key's mixed hash, and the entry's
  // offset over whether it is an erased marker.
  struct Later {
    std::uint64_t mixed;
    std::uint64_t offset_and_erased;
  };
  // put_later settles once this many entries wait: their list stays within 1 MiB, and each region
  // of a large set still takes many of them at once.
  static constexpr std::size_t kSettleEvery = std::size_t{1} << 16;
  // The entries waiting, in the order they were stored, then room for as many in the order
  // settle() takes them: pages of their own, kept from one settling to the next and handed back
  // once the table is settled, where a replay's thread would keep them in its malloc arena.
  struct LaterList {
    LaterList() = default;
    LaterList(const LaterList& other) {
      QUARN_CHECK(other.count == 0, "copying a row table before it settled");
    }
    LaterList& operator=(const LaterList&) = delete;
    Later* stored() const { return reinterpret_cast<Later*>(pages.data()); }
    Later* sorted() const { return stored() + kSettleEvery; }

    MappedPages pages;  // 2 * kSettleEvery entries, touched only as far as they are used
    std::size_t count = 0;
  };
  LaterList later_;
};

}  // namespace quarn
