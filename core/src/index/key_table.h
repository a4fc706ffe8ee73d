// A flat hash table from byte keys to dense item numbers, each item's key and value bytes back to
// back in one buffer: what the committed index maps find their keys in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "bytes.h"
#include "storage/memory.h"
#include "tagged_slots.h"

namespace quarn {

// Items are numbered 0 to size() - 1, so a caller may keep what else belongs to an item in a
// vector beside the table. A key costs its bytes and a few more in one buffer, a slot and an
// offset, never an allocation of its own, and a lookup hashes once and compares key bytes only
// on a tag match. Erasing an item moves the last one into its number. Nothing here depends on
// the order of the items. A plain value: copies are deep.
class KeyTable {
 public:
  static constexpr std::size_t kNone = SIZE_MAX;

  KeyTable() = default;
  KeyTable(const KeyTable& other) = default;
  KeyTable& operator=(const KeyTable& other) {
    KeyTable copy(other);
    swap(copy);
    return *this;
  }
  KeyTable(KeyTable&&) noexcept = default;
  KeyTable& operator=(KeyTable&&) noexcept = default;

  std::size_t size() const { return offsets_.size(); }
  bool empty() const { return offsets_.empty(); }
  // The number of the item with this key, or kNone.
  std::size_t find(ByteSpan key) const;
  // Hints for a find or insert of key a little later, in steps a few keys apart, so that the
  // memory the probe reads is on its way meanwhile: prefetch_slot asks for the key's slot and
  // gives its hash; prefetch_item (given that hash) reads the slot and asks for where the item it
  // names keeps its entry's offset, giving that item when it may be key's, else kNone;
  // prefetch_entry asks for that item's entry. None changes anything. Worth their hashing only
  // for a table that leaves the cache (TaggedSlots::leaves_cache).
  bool worth_prefetching() const { return slots_.leaves_cache(); }
  std::uint64_t prefetch_slot(ByteSpan key) const {
    const std::uint64_t mixed = TaggedSlots::mixed_hash_of(key);
    if (!slots_.empty()) slots_.prefetch_home(mixed);
    return mixed;
  }
  std::size_t prefetch_item(std::uint64_t mixed) const {
    if (slots_.empty()) return kNone;
    const std::uint64_t slot = slots_.likely_match(mixed);
    if (slot == TaggedSlots::kFree) return kNone;
    const std::size_t item = item_of(slot);
    if (item >= offsets_.size()) return kNone;
    __builtin_prefetch(offsets_.data() + item);
    return item;
  }
  void prefetch_entry(std::size_t item) const {
    if (item < offsets_.size()) __builtin_prefetch(arena_.data() + offsets_[item]);
  }
  // The item with this key, added with value if there was none; whether it was added. An item
  // already there keeps its value.
  std::pair<std::size_t, bool> insert(ByteSpan key, ByteSpan value);
  // Room for this many keys in all, and this many more bytes of entries, without growing: for a
  // table about to take many at once (a merge).
  void reserve(std::size_t keys, std::size_t bytes);
  // The bytes the entries held take.
  std::size_t entry_bytes() const { return arena_.size() - dead_bytes_; }
  // Removes item i; the last item, if another, takes number i. REQUIRES: i < size().
  void erase_at(std::size_t i);
  // Views valid until the next change. REQUIRES: i < size().
  ByteSpan key(std::size_t i) const { return entry(i).key; }
  ByteSpan value(std::size_t i) const { return entry(i).value; }

  void swap(KeyTable& other) noexcept;

 private:
  // Tests read the layout through it, to cross the thresholds they pin.
  friend struct KeyTableTestAccess;

  // Each entry: the key's LEB128 length, the key, the value's LEB128 length, the value.
  struct Entry {
    ByteSpan key;
    ByteSpan value;
    std::size_t size;  // of the whole entry
  };
  Entry entry_at(const std::uint8_t* at) const;
  Entry entry(std::size_t i) const { return entry_at(arena_.data() + offsets_[i]); }

  // A slot names an item by its number.
  static std::size_t item_of(std::uint64_t slot) {
    return static_cast<std::size_t>(TaggedSlots::number_of(slot));
  }
  // The slot holding key, or the free slot that ends its run, and whether it holds it.
  // REQUIRES: slots_ is not empty.
  std::pair<std::size_t, bool> probe(ByteSpan key, std::uint64_t mixed) const;
  // The slot that names item i. REQUIRES: i < size().
  std::size_t slot_of_item(std::size_t i) const;
  // Rewrites the buffer without the bytes of erased items once they outweigh the rest.
  void compact_if_sparse();

  EntryBuffer arena_;
  std::size_t dead_bytes_ = 0;
  // Where each item's entry starts in arena_.
  std::vector<std::uint64_t> offsets_;
  TaggedSlots slots_;
};

}  // namespace quarn
