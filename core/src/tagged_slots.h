// The hash set under the engine's flat tables (a collection's row table, an index's key table):
// open addressing with linear probing over a power-of-two number of one-word slots. A slot holds
// the top bits of its key's mixed hash (the tag) over a number the table gives it (an offset or
// an item, plus one), or zero when free. A slot's home is read off its tag, so growing the set
// and moving slots never read a key; a probe compares key bytes only on a tag match, which is the
// table's to do. Flat, so a key costs no allocation and a lookup touches one or two cache lines
// besides the key itself.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "bytes.h"

namespace quarn {

class TaggedSlots {
 public:
  static constexpr int kNumberBits = 40;
  static constexpr std::uint64_t kNumberMask = (std::uint64_t{1} << kNumberBits) - 1;
  static constexpr std::uint64_t kTagMask = ~kNumberMask;
  static constexpr std::uint64_t kFree = 0;

  // The key's hash, keyed once per process (so that nothing comes to rely on one hash order) and
  // spread by Fibonacci hashing, whose top bits (the tag) mix every bit of it.
  static std::uint64_t mixed_hash_of(ByteSpan key);
  // The slot word naming number under the tag of mixed. REQUIRES: number < kNumberMask.
  static std::uint64_t word(std::uint64_t mixed, std::uint64_t number) {
    return (mixed & kTagMask) | (number + 1);
  }
  // The number a used slot word names.
  static std::uint64_t number_of(std::uint64_t slot) { return (slot & kNumberMask) - 1; }
  // The fewest slots (a power of two, 16 at least) that hold keys at most three quarters full.
  static std::size_t slots_for(std::size_t keys);

  std::size_t size() const { return slots_.size(); }
  bool empty() const { return slots_.empty(); }
  // Doubles the set (or makes its first slots) when one more key than the `keys` it holds would
  // fill it past three quarters.
  void make_room_for_one(std::size_t keys) {
    if ((keys + 1) * 4 > slots_.size() * 3) resize(slots_.empty() ? slots_for(1) : size() * 2);
  }
  std::uint64_t& operator[](std::size_t i) { return slots_[i]; }
  std::uint64_t operator[](std::size_t i) const { return slots_[i]; }
  auto begin() { return slots_.begin(); }
  auto end() { return slots_.end(); }

  // The top bits of the tag: with more slots than tag values, each home heads a group of slots.
  std::size_t home_of(std::uint64_t tagged) const {
    return static_cast<std::size_t>((tagged & kTagMask) >> shift_);
  }
  std::size_t next(std::size_t i) const { return (i + 1) & (slots_.size() - 1); }
  // The one probe of every flat table: walks the run from mixed's home to the used slot of
  // mixed's tag whose word holds(word) accepts (the table compares the key bytes it names), or
  // to the free slot that ends the run; that slot, and whether it is the accepted one.
  // REQUIRES: !empty().
  template <class Holds>
  std::pair<std::size_t, bool> probe(std::uint64_t mixed, Holds holds) const {
    const std::uint64_t tag = mixed & kTagMask;
    for (std::size_t i = home_of(mixed);; i = next(i)) {
      const std::uint64_t slot = slots_[i];
      if (slot == kFree) return {i, false};
      if ((slot & kTagMask) == tag && holds(slot)) return {i, true};
    }
  }
  // Whether the set is too large to stay in a core's cache from one probe to the next: a table
  // over it then gains by asking ahead for what a probe reads (prefetch_home), which costs
  // hashing the key once more, or by taking many keys at once in the order of their homes
  // (RowTable::settle).
  bool leaves_cache() const { return slots_.size() >= kLeavesCacheFrom; }
  // Asks for the cache line of the slot a probe for mixed starts at, for a probe a little later:
  // a replay looks a few keys ahead, since a set too large for the cache would otherwise have it
  // wait for memory at every key. REQUIRES: !empty().
  void prefetch_home(std::uint64_t mixed) const {
    __builtin_prefetch(slots_.data() + home_of(mixed));
  }
  // The slot word at mixed's home when it is used and carries mixed's tag, else kFree: what a
  // probe for mixed most likely ends on. REQUIRES: !empty().
  std::uint64_t likely_match(std::uint64_t mixed) const {
    const std::uint64_t slot = slots_[home_of(mixed)];
    return (slot & kTagMask) == (mixed & kTagMask) ? slot : kFree;
  }
  // How many top bits of a mixed hash name the region of the set its home lies in, for regions
  // of 2^kRegionBits slots, small enough to stay in a core's cache while the keys of one settle.
  int region_bits() const {
    const int size_bits = 64 - shift_;
    return std::clamp(size_bits - kRegionBits, 0, kMaxRegionBits);
  }
  // Puts a slot word into the first free slot from its home. REQUIRES: a free slot.
  void place(std::uint64_t slot);
  // Frees slot i, moving later members of its probe run back so that no lookup stops short.
  void free_slot(std::size_t i);
  // Lays the set out again over count slots (a power of two), every word kept.
  void resize(std::size_t count);
  void swap(TaggedSlots& other) noexcept {
    slots_.swap(other.slots_);
    std::swap(shift_, other.shift_);
  }

 private:
  // 512 KiB of slots: below, the set and what it names stay in a core's cache.
  static constexpr std::size_t kLeavesCacheFrom = std::size_t{1} << 16;
  // Regions of 2^11 slots (16 KiB), and at most 2^12 of them.
  static constexpr int kRegionBits = 11;
  static constexpr int kMaxRegionBits = 12;

  std::vector<std::uint64_t> slots_;
  int shift_ = 64;  // 64 - log2 of the slot count
};

// Whether a flat table's buffer is worth packing: the bytes of its erased and replaced entries
// outweigh the live ones, and come to kPackFromDeadBytes at least, below which a packing costs
// more than the memory it gives back. Packing each time the dead bytes pass half keeps the
// buffer within twice what it holds.
inline constexpr std::size_t kPackFromDeadBytes = 4096;
inline bool worth_packing(std::size_t dead_bytes, std::size_t buffer_bytes) {
  return dead_bytes >= kPackFromDeadBytes && dead_bytes > buffer_bytes / 2;
}

}  // namespace quarn
